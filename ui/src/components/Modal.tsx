import { useId, useRef, type MouseEvent, type ReactNode } from 'react';

export interface ModalProps {
  title: ReactNode;
  // Left out for a dialog that must be answered: a click on the backdrop then does nothing.
  onDismiss?: () => void;
  // Added to the card's own class, for a dialog drawn apart from the others (the wider settings).
  className?: string;
  // The button row, kept in view below the body: a card taller than the window scrolls its body.
  actions: ReactNode;
  children: ReactNode;
}

export function Modal({ title, onDismiss, className, actions, children }: ModalProps) {
  const titleId = useId();
  // A drag that starts in the card and ends on the backdrop (selecting text, moving a slider)
  // is sent as a click to the backdrop, their common ancestor; only a press and a release both
  // on the backdrop itself dismiss.
  const pressed = useRef(false);
  const released = useRef(false);
  const onBackdrop = (e: MouseEvent) => e.target === e.currentTarget;
  return (
    <div
      className="modal-overlay"
      onMouseDown={(e) => {
        pressed.current = onBackdrop(e);
        released.current = false;
      }}
      onMouseUp={(e) => {
        released.current = onBackdrop(e);
      }}
      onClick={(e) => {
        const dismiss = pressed.current && released.current && onBackdrop(e);
        pressed.current = released.current = false;
        if (dismiss) onDismiss?.();
      }}
    >
      <div
        className={className ? `modal-card ${className}` : 'modal-card'}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        onClick={(e) => e.stopPropagation()}
      >
        <h3 className="modal-title" id={titleId}>
          {title}
        </h3>
        <div className="modal-body">{children}</div>
        <div className="modal-actions">{actions}</div>
      </div>
    </div>
  );
}

// The button row of a dialog that edits: "Отмена" and the confirming button.
export function CancelAndConfirm({
  onCancel,
  label,
  onConfirm,
}: {
  onCancel: () => void;
  label: string;
  onConfirm: () => void;
}) {
  return (
    <>
      <button className="btn-ghost" onClick={onCancel}>
        Отмена
      </button>
      <button className="btn-primary" onClick={onConfirm}>
        {label}
      </button>
    </>
  );
}
