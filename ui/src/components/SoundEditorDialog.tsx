import { useEffect, useId, useState, type CSSProperties } from 'react';
import type { Category } from '../library';
import { formatHotkey, hotkeyFromEvent } from '../hotkeys';
import { CancelAndConfirm, Modal } from './Modal';
import { TILE_COLORS } from '../sounds';

export interface Draft {
  name: string;
  categoryId: string;
  color: string;
  hotkey?: string;
}

export interface SoundEditorDialogProps {
  draft: Draft;
  categories: Category[];
  onChange: (draft: Draft) => void;
  // Told, while capturing, where to hand a combination that reaches the page only as a
  // "hotkey-triggered" event (one the system-wide grab already holds); null once it ends.
  onCapturingChange?: (take: ((hotkey: string) => void) | null) => void;
  onCancel: () => void;
  onSave: () => void;
}

export function SoundEditorDialog({
  draft,
  categories,
  onChange,
  onCapturingChange,
  onCancel,
  onSave,
}: SoundEditorDialogProps) {
  const [capturing, setCapturing] = useState(false);
  const nameId = useId();
  const categoryId = useId();

  useEffect(() => {
    if (!capturing) return;
    const take = (hotkey: string) => {
      onChange({ ...draft, hotkey });
      setCapturing(false);
    };
    // On the window, so the key is taken wherever the focus is; every key's
    // default is prevented, so nothing is typed into a focused field.
    const onKey = (e: KeyboardEvent) => {
      e.preventDefault();
      const hotkey = hotkeyFromEvent(e);
      if (hotkey !== null) take(hotkey);
    };
    window.addEventListener('keydown', onKey);
    onCapturingChange?.(take);
    return () => {
      window.removeEventListener('keydown', onKey);
      onCapturingChange?.(null);
    };
  }, [capturing, draft, onChange, onCapturingChange]);

  // A sound whose category was removed belongs to none: the select says so, rather than showing
  // the first category, which could then not be chosen.
  const inKnownCategory = categories.some((c) => c.id === draft.categoryId);

  let captureText = 'Не задана — нажми, чтобы назначить';
  if (capturing) captureText = 'Нажми комбинацию клавиш...';
  else if (draft.hotkey) captureText = formatHotkey(draft.hotkey);

  return (
    <Modal
      title="Настройка звука"
      onDismiss={onCancel}
      actions={<CancelAndConfirm onCancel={onCancel} label="Сохранить" onConfirm={onSave} />}
    >
      <div className="field">
        <label htmlFor={nameId}>Название</label>
        <input
          id={nameId}
          type="text"
          value={draft.name}
          onChange={(e) => onChange({ ...draft, name: e.target.value })}
        />
      </div>
      <div className="field">
        <label htmlFor={categoryId}>Категория</label>
        <select
          id={categoryId}
          value={inKnownCategory ? draft.categoryId : ''}
          onChange={(e) => onChange({ ...draft, categoryId: e.target.value })}
        >
          {!inKnownCategory && (
            <option value="" disabled>
              Без категории
            </option>
          )}
          {categories.map((c) => (
            <option key={c.id} value={c.id}>
              {c.name}
            </option>
          ))}
        </select>
      </div>
      <div className="field">
        <label>Цвет плитки</label>
        <div className="color-row" role="radiogroup" aria-label="Цвет плитки">
          {TILE_COLORS.map((color) => (
            <button
              key={color}
              type="button"
              role="radio"
              aria-checked={color === draft.color}
              aria-label={color}
              className={color === draft.color ? 'color-dot selected' : 'color-dot'}
              style={{ background: color, '--tile-color': color } as CSSProperties}
              onClick={() => onChange({ ...draft, color })}
            />
          ))}
        </div>
      </div>
      <div className="field">
        <label>Горячая клавиша</label>
        <div className="hotkey-capture" role="button" onClick={() => setCapturing(true)}>
          {captureText}
        </div>
      </div>
    </Modal>
  );
}
