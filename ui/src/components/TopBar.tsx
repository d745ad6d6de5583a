import { BrandMark } from './BrandMark';
import { GearIcon, PlusIcon, SearchIcon } from './icons';

export interface TopBarProps {
  query: string;
  onQueryChange: (query: string) => void;
  onAddSound: () => void;
  onOpenSettings: () => void;
}

export function TopBar({ query, onQueryChange, onAddSound, onOpenSettings }: TopBarProps) {
  return (
    <header className="topbar">
      <div className="brand">
        <div className="brand-mark">
          <BrandMark />
        </div>
        <div>
          <div className="brand-name">Brimtala</div>
          <div className="brand-sub">by Olvren Studio</div>
        </div>
      </div>
      <div className="search-wrap">
        <SearchIcon width={15} height={15} className="search-icon" />
        <input
          type="text"
          className="search-input"
          placeholder="Найти звук..."
          value={query}
          onChange={(e) => onQueryChange(e.target.value)}
        />
      </div>
      <div className="topbar-actions">
        <button className="icon-btn" title="Настройки" onClick={onOpenSettings}>
          <GearIcon width={16} height={16} />
        </button>
        <button className="btn-primary" onClick={onAddSound}>
          <PlusIcon width={14} height={14} /> Добавить звук
        </button>
      </div>
    </header>
  );
}
