import type { CSSProperties, MouseEvent } from 'react';
import type { Sound } from '../library';
import { formatHotkey } from '../hotkeys';
import { MoreIcon, PlayIcon } from './icons';

export interface SoundTileProps {
  sound: Sound;
  isPlaying: boolean;
  onPlay: () => void;
  onMenu: (e: MouseEvent) => void;
}

export function SoundTile({ sound, isPlaying, onPlay, onMenu }: SoundTileProps) {
  const style = { '--tile-color': sound.color } as CSSProperties;
  return (
    <div
      className={isPlaying ? 'sound-tile playing' : 'sound-tile'}
      style={style}
      title={sound.name}
      onClick={onPlay}
    >
      <div className="tile-glow" />
      <div className="tile-top">
        <div className="tile-play-ring">
          <PlayIcon width={13} height={13} />
        </div>
        <button
          className="tile-menu-btn"
          aria-label="Меню"
          onClick={(e) => {
            // Neither the tile (which would play) nor the window (which would
            // close the menu again) may see this click.
            e.stopPropagation();
            onMenu(e);
          }}
        >
          <MoreIcon />
        </button>
      </div>
      <div className="tile-name">{sound.name}</div>
      <div className="tile-bottom">
        {sound.hotkey ? <span className="tile-hotkey">{formatHotkey(sound.hotkey)}</span> : <span />}
        {isPlaying && (
          <div className="tile-eq">
            <span />
            <span />
            <span />
            <span />
          </div>
        )}
      </div>
    </div>
  );
}
