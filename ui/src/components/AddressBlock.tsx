import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { parseQrSvg } from '../qr';

const COPIED_MS = 1500;

/** The address as a QR code, as text, and a copy button. */
export function AddressBlock({ address, qrSvg }: { address: string | null; qrSvg: string | null }) {
  const { t } = useTranslation();
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const qr = useMemo(() => (qrSvg ? parseQrSvg(qrSvg) : null), [qrSvg]);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  const copy = async () => {
    if (!address) return;
    try {
      await navigator.clipboard.writeText(address);
    } catch {
      return;
    }
    setCopied(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => setCopied(false), COPIED_MS);
  };

  return (
    <div className="address-block">
      <div className="qr-square" role="img" aria-label={t('address_qr.aria')}>
        {qr ? (
          <svg
            viewBox={`0 0 ${qr.size} ${qr.size}`}
            width="100%"
            height="100%"
            shapeRendering="crispEdges"
            data-testid="qr-svg"
          >
            <path d={qr.path} fill="#00FF9F" />
          </svg>
        ) : (
          <span className="qr-loading">{t('address_qr.loading')}</span>
        )}
      </div>
      {address && <div className="address-text">{address}</div>}
      <button type="button" className="neon-button" disabled={!address} onClick={copy}>
        {copied ? t('address_qr.copied') : t('address_qr.copy')}
      </button>
    </div>
  );
}
