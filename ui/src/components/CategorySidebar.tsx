import type { Category, Sound } from '../library';
import { FolderPlusIcon } from './icons';

export interface CategorySidebarProps {
  categories: Category[];
  sounds: Sound[];
  activeCategoryId: string | null;
  onSelectCategory: (id: string | null) => void;
  onAddCategory: () => void;
}

export function CategorySidebar({
  categories,
  sounds,
  activeCategoryId,
  onSelectCategory,
  onAddCategory,
}: CategorySidebarProps) {
  const countIn = (id: string) => sounds.filter((s) => s.categoryId === id).length;
  return (
    <aside className="sidebar">
      <div className="sidebar-label">Библиотека</div>
      <div
        className={activeCategoryId === null ? 'cat-item active' : 'cat-item'}
        onClick={() => onSelectCategory(null)}
      >
        <span>Все звуки</span>
        <span className="cat-count">{sounds.length}</span>
      </div>
      <div className="sidebar-label" style={{ marginTop: 14 }}>
        Категории
      </div>
      {categories.map((c) => (
        <div
          key={c.id}
          className={c.id === activeCategoryId ? 'cat-item active' : 'cat-item'}
          onClick={() => onSelectCategory(c.id)}
        >
          <span>{c.name}</span>
          <span className="cat-count">{countIn(c.id)}</span>
        </div>
      ))}
      <button className="cat-add" onClick={onAddCategory}>
        <FolderPlusIcon width={14} height={14} />
        Новая категория
      </button>
    </aside>
  );
}
