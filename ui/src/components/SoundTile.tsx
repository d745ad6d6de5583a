import { memo, type CSSProperties, type MouseEvent } from 'react';
import type { Sound } from '../library';
import { formatHotkey } from '../hotkeys';
import { MoreIcon, PlayIcon } from './icons';

export interface SoundTileProps {
  sound: Sound;
  isPlaying: boolean;
  // Given the tile's own sound, so that one stable callback serves every tile.
  onPlay: (sound: Sound) => void;
  onMenu: (sound: Sound, e: MouseEvent) => void;
}

// Drawn again only when its own sound, its playing state or a callback changes: with a large
// library, a redraw of the page for anything else must not cost a pass over every tile.
export const SoundTile = memo(function SoundTile({ sound, isPlaying, onPlay, onMenu }: SoundTileProps) {
  const style = { '--tile-color': sound.color } as CSSProperties;
  return (
    <div
      className={isPlaying ? 'sound-tile playing' : 'sound-tile'}
      style={style}
      title={sound.name}
      onClick={() => onPlay(sound)}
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
            onMenu(sound, e);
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
});
