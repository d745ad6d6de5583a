import { useId, useState } from 'react';

export interface NewCategoryDialogProps {
  onCancel: () => void;
  onCreate: (name: string) => void;
}

export function NewCategoryDialog({ onCancel, onCreate }: NewCategoryDialogProps) {
  const [text, setText] = useState('');
  const inputId = useId();
  const titleId = useId();

  const create = () => {
    const name = text.trim();
    if (name !== '') onCreate(name);
  };

  return (
    <div className="modal-overlay" onClick={onCancel}>
      <div
        className="modal-card"
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        onClick={(e) => e.stopPropagation()}
      >
        <h3 className="modal-title" id={titleId}>
          Новая категория
        </h3>
        <div className="field">
          <label htmlFor={inputId}>Название</label>
          <input
            id={inputId}
            type="text"
            autoFocus
            placeholder="Например: Мемы"
            value={text}
            onChange={(e) => setText(e.target.value)}
          />
        </div>
        <div className="modal-actions">
          <button className="btn-ghost" onClick={onCancel}>
            Отмена
          </button>
          <button className="btn-primary" onClick={create}>
            Создать
          </button>
        </div>
      </div>
    </div>
  );
}
