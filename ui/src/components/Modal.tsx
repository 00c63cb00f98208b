import type { ReactNode } from 'react';

/** A dialog over a dimmed backdrop; pressing the backdrop closes it. */
export function Modal({
  onClose,
  className,
  label,
  children,
}: {
  onClose: () => void;
  className?: string;
  label: string;
  children: ReactNode;
}) {
  return (
    <div
      className="modal-backdrop"
      data-testid="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className={`modal ${className ?? ''}`} role="dialog" aria-modal="true" aria-label={label}>
        {children}
      </div>
    </div>
  );
}
