import { useId, useState } from 'react';
import { CancelAndConfirm, Modal } from './Modal';

export interface NewCategoryDialogProps {
  onCancel: () => void;
  onCreate: (name: string) => void;
}

export function NewCategoryDialog({ onCancel, onCreate }: NewCategoryDialogProps) {
  const [text, setText] = useState('');
  const inputId = useId();

  const create = () => {
    const name = text.trim();
    if (name !== '') onCreate(name);
  };

  return (
    <Modal
      title="Новая категория"
      onDismiss={onCancel}
      actions={<CancelAndConfirm onCancel={onCancel} label="Создать" onConfirm={create} />}
    >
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
    </Modal>
  );
}
