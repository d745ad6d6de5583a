import { memo, useMemo, type MouseEvent } from 'react';
import type { Sound } from '../library';
import type { ActiveInstance } from '../sounds';
import { SoundTile } from './SoundTile';
import { PlusIcon } from './icons';

export interface SoundGridProps {
  sounds: Sound[];
  activeInstances: ActiveInstance[];
  onPlay: (sound: Sound) => void;
  onMenu: (sound: Sound, e: MouseEvent) => void;
  onAddSound: () => void;
}

export const SoundGrid = memo(function SoundGrid({
  sounds,
  activeInstances,
  onPlay,
  onMenu,
  onAddSound,
}: SoundGridProps) {
  const playing = useMemo(() => new Set(activeInstances.map((i) => i.soundId)), [activeInstances]);

  if (sounds.length === 0) {
    return (
      <div className="empty-state">
        <strong>Пока тихо</strong>
        <span>Добавь свои первые звуки, чтобы собрать саундборд</span>
        <button className="btn-primary" style={{ marginTop: 10 }} onClick={onAddSound}>
          <PlusIcon width={14} height={14} /> Добавить звуки
        </button>
      </div>
    );
  }

  return (
    <div className="sound-grid">
      {sounds.map((s) => (
        <SoundTile
          key={s.id}
          sound={s}
          isPlaying={playing.has(s.id)}
          onPlay={onPlay}
          onMenu={onMenu}
        />
      ))}
      <button type="button" className="sound-tile add-tile" aria-label="Добавить звуки" onClick={onAddSound}>
        <PlusIcon width={22} height={22} />
      </button>
    </div>
  );
});
