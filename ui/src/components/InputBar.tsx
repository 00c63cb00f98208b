import { memo, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';

// Kept apart from the stream: typing here re-renders and lays out only the bar.
export const InputBar = memo(function InputBar({
  active,
  typingLabel,
  uploading,
  onSend,
  onTyping,
  onAttach,
}: {
  active: string | null;
  typingLabel: string | null;
  uploading: boolean;
  onSend: (text: string) => Promise<void>;
  onTyping: () => void;
  onAttach: () => void;
}) {
  const { t } = useTranslation();
  const [text, setText] = useState('');
  const [sending, setSending] = useState(false);
  const [focused, setFocused] = useState(false);
  const sendingRef = useRef(false);
  const field = useRef<HTMLTextAreaElement>(null);

  // The field takes the focus when the window opens, and again once it can be
  // used (a contact was chosen, a send or an upload ended), unless the user is
  // busy elsewhere.
  const usable = !!active && !sending && !uploading;
  useEffect(() => {
    const current = document.activeElement;
    if (usable && (!current || current === document.body)) field.current?.focus();
  }, [usable]);

  const send = async () => {
    if (sendingRef.current || text.trim() === '') return;
    sendingRef.current = true;
    setSending(true);
    try {
      await onSend(text);
    } finally {
      setText('');
      sendingRef.current = false;
      setSending(false);
    }
  };

  const placeholder = uploading
    ? t('input_bar.placeholder_uploading')
    : active
      ? t('input_bar.placeholder_target', { label: active })
      : t('input_bar.placeholder_no_contact');

  return (
    <div className="input-bar">
      <div className="typing-line" data-testid="typing-line">
        {typingLabel ? <span className="typing-pill">{t('input_bar.typing_pill', { label: typingLabel })}</span> : ' '}
      </div>
      <div className="input-row">
        <button
          type="button"
          className="attach"
          disabled={!active || uploading}
          title={active ? t('input_bar.attach_title', { label: active }) : t('input_bar.attach_title_no_contact')}
          aria-label={t('input_bar.attach_aria')}
          onClick={onAttach}
        >
          📎
        </button>
        <span className="prompt">»</span>
        <div className="field-wrap">
          <textarea
            ref={field}
            className="message-field"
            rows={1}
            value={text}
            placeholder={placeholder}
            disabled={!active || sending || uploading}
            onFocus={() => setFocused(true)}
            onBlur={() => setFocused(false)}
            onChange={(e) => {
              setText(e.target.value);
              if (e.target.value !== '') onTyping();
            }}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.shiftKey) {
                e.preventDefault();
                void send();
              }
            }}
          />
          {text === '' && <span className={`block-cursor ${focused ? '' : 'dim'}`}>▮</span>}
        </div>
        <button
          type="button"
          className="neon-button send-button"
          disabled={!active || sending || uploading || text.trim() === ''}
          onClick={() => void send()}
        >
          {sending ? t('input_bar.sealing_button') : t('input_bar.send_button')}
        </button>
      </div>
    </div>
  );
});
