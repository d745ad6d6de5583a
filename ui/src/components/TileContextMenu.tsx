import { useEffect } from 'react';
import { KeyboardIcon, PencilIcon, TrashIcon } from './icons';

export interface TileContextMenuProps {
  x: number;
  y: number;
  onEdit: () => void;
  onHotkey: () => void;
  onDelete: () => void;
  onClose: () => void;
}

export function TileContextMenu({ x, y, onEdit, onHotkey, onDelete, onClose }: TileContextMenuProps) {
  // Any click that reaches the window closes the menu; the listener lives only
  // while the menu is shown.
  useEffect(() => {
    const close = () => onClose();
    window.addEventListener('click', close);
    return () => window.removeEventListener('click', close);
  }, [onClose]);

  return (
    <div
      className="context-menu"
      role="menu"
      style={{ left: x, top: y }}
      onClick={(e) => e.stopPropagation()}
    >
      <button role="menuitem" onClick={onEdit}>
        <PencilIcon width={13} height={13} /> Изменить
      </button>
      <button role="menuitem" onClick={onHotkey}>
        <KeyboardIcon width={13} height={13} /> Горячая клавиша
      </button>
      <button role="menuitem" className="danger" onClick={onDelete}>
        <TrashIcon width={13} height={13} /> Удалить
      </button>
    </div>
  );
}
