import { useId, type CSSProperties, type ReactNode } from 'react';

export interface ModalProps {
  title: ReactNode;
  // Left out for a dialog that must be answered: a click on the backdrop then does nothing.
  onDismiss?: () => void;
  style?: CSSProperties;
  children: ReactNode;
}

export function Modal({ title, onDismiss, style, children }: ModalProps) {
  const titleId = useId();
  return (
    <div className="modal-overlay" onClick={onDismiss}>
      <div
        className="modal-card"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        style={style}
        onClick={(e) => e.stopPropagation()}
      >
        <h3 className="modal-title" id={titleId}>
          {title}
        </h3>
        {children}
      </div>
    </div>
  );
}
