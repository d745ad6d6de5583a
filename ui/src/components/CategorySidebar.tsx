import { memo, useMemo } from 'react';
import type { Category, Sound } from '../library';
import { FolderPlusIcon } from './icons';

export interface CategorySidebarProps {
  categories: Category[];
  sounds: Sound[];
  activeCategoryId: string | null;
  onSelectCategory: (id: string | null) => void;
  onAddCategory: () => void;
}

export const CategorySidebar = memo(function CategorySidebar({
  categories,
  sounds,
  activeCategoryId,
  onSelectCategory,
  onAddCategory,
}: CategorySidebarProps) {
  const counts = useMemo(() => {
    const byCategory = new Map<string, number>();
    for (const s of sounds) byCategory.set(s.categoryId, (byCategory.get(s.categoryId) ?? 0) + 1);
    return byCategory;
  }, [sounds]);
  const countIn = (id: string) => counts.get(id) ?? 0;
  return (
    <aside className="sidebar">
      <div className="sidebar-label">Библиотека</div>
      <button
        type="button"
        className={activeCategoryId === null ? 'cat-item active' : 'cat-item'}
        aria-current={activeCategoryId === null || undefined}
        onClick={() => onSelectCategory(null)}
      >
        <span className="cat-name">Все звуки</span>
        <span className="cat-count">{sounds.length}</span>
      </button>
      <div className="sidebar-label" style={{ marginTop: 14 }}>
        Категории
      </div>
      {categories.map((c) => (
        <button
          key={c.id}
          type="button"
          className={c.id === activeCategoryId ? 'cat-item active' : 'cat-item'}
          aria-current={c.id === activeCategoryId || undefined}
          onClick={() => onSelectCategory(c.id)}
        >
          <span className="cat-name">{c.name}</span>
          <span className="cat-count">{countIn(c.id)}</span>
        </button>
      ))}
      <button className="cat-add" onClick={onAddCategory}>
        <FolderPlusIcon width={14} height={14} />
        Новая категория
      </button>
    </aside>
  );
});
