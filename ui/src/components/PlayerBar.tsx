import type { Sound } from '../library';
import type { ActiveInstance } from '../sounds';
import { toSliderValue } from '../sounds';
import { SpeakerIcon, StopIcon } from './icons';

export interface PlayerBarProps {
  activeInstances: ActiveInstance[];
  sounds: Sound[];
  masterVolume: number;
  onMasterVolumeChange: (volume: number) => void;
  onStopInstance: (instanceId: string) => void;
  onStopAll: () => void;
}

export function PlayerBar({
  activeInstances,
  sounds,
  masterVolume,
  onMasterVolumeChange,
  onStopInstance,
  onStopAll,
}: PlayerBarProps) {
  const nameOf = (soundId: string) => sounds.find((s) => s.id === soundId)?.name ?? 'Звук';
  return (
    <footer className="player-bar">
      {activeInstances.length === 0 ? (
        <div className="no-active">Ничего не играет — нажми на плитку, чтобы запустить звук</div>
      ) : (
        <div className="active-instances">
          {activeInstances.map((inst) => (
            <div key={inst.instanceId} className="active-chip">
              <div className="mini-eq">
                <span />
                <span />
                <span />
              </div>
              {nameOf(inst.soundId)}
              <button title="Остановить" onClick={() => onStopInstance(inst.instanceId)}>
                <StopIcon width={10} height={10} />
              </button>
            </div>
          ))}
        </div>
      )}
      <div className="master-controls">
        <button className="stop-all-btn" onClick={onStopAll}>
          <StopIcon width={13} height={13} /> Стоп всё
        </button>
        <SpeakerIcon width={16} height={16} style={{ color: 'var(--text-secondary)' }} />
        <input
          type="range"
          className="volume-slider"
          aria-label="Общая громкость"
          min={0}
          max={100}
          step={1}
          value={toSliderValue(masterVolume, 100)}
          onChange={(e) => onMasterVolumeChange(Number(e.target.value) / 100)}
        />
      </div>
    </footer>
  );
}
