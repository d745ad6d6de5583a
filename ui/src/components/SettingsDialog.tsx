import { useCallback, useEffect, useId, useMemo, useRef, useState, type MouseEvent } from 'react';
import { isMixingEnabled, type Settings } from '../library';
import { configureMixer, playTestSound, playTestSoundMixed, setMicGain } from '../commands';
import { looksVirtual, sortVirtualFirst } from '../devices';
import { toSliderValue } from '../sounds';
import { VIRTUAL_CABLE_URL } from '../config';
import { openUrl } from '../platform';
import { Modal } from './Modal';

export interface SettingsDialogProps {
  settings: Settings;
  outputDevices: string[];
  inputDevices: string[];
  onChange: (settings: Settings) => void;
  onClose: () => void;
  mandatory?: boolean;
}

// A test button stays busy this long after its answer, so it cannot be
// pressed again while the test sound still plays.
export const TEST_BUSY_MS = 900;
// How long "Готово ✓" shows before the first setup completes.
export const FINISH_DELAY_MS = 600;

const VIRTUAL_MARK = ' ✓ похоже на виртуальное устройство';

function errorText(err: unknown): string {
  if (typeof err === 'string') return err;
  if (err instanceof Error) return err.message;
  return String(err);
}

export function SettingsDialog({
  settings,
  outputDevices,
  inputDevices,
  onChange,
  onClose,
  mandatory = false,
}: SettingsDialogProps) {
  const [testing, setTesting] = useState(false);
  const [mixTesting, setMixTesting] = useState(false);
  const [mixTestError, setMixTestError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [finished, setFinished] = useState(false);
  const [mixerError, setMixerError] = useState<string | null>(null);

  // Nothing this dialog started may act once it is closed: not a timer, and not the answer of
  // a request (closing and opening the settings again makes a new dialog).
  const isOpen = useRef(true);
  const timers = useRef<number[]>([]);
  useEffect(() => {
    isOpen.current = true;
    const pending = timers.current;
    return () => {
      isOpen.current = false;
      pending.forEach((t) => window.clearTimeout(t));
      pending.length = 0;
    };
  }, []);
  const later = (fn: () => void, ms: number) => {
    if (isOpen.current) timers.current.push(window.setTimeout(fn, ms));
  };
  // Set from the first press of the first-run "Готово" until its check fails; presses meanwhile,
  // and while "Готово ✓" shows, are not a second confirmation.
  const confirming = useRef(false);

  const virtualDevices = useMemo(() => sortVirtualFirst(outputDevices), [outputDevices]);
  const mixing = isMixingEnabled(settings);
  const ids = { primary: useId(), mic: useId(), virtual: useId(), gain: useId() };

  const choose = (field: 'primaryDevice' | 'micDevice' | 'virtualDevice', value: string) =>
    onChange({ ...settings, [field]: value === '' ? null : value });

  const applyMixer = useCallback(async (s: Settings): Promise<boolean> => {
    setMixerError(null);
    if (!isMixingEnabled(s)) return true;
    try {
      await configureMixer(s.micDevice, s.virtualDevice);
      await setMicGain(s.micGain);
      return true;
    } catch (err) {
      setMixerError(errorText(err));
      return false;
    }
  }, []);

  const testPlayback = async () => {
    setTesting(true);
    try {
      await playTestSound(settings.primaryDevice);
    } catch (err) {
      console.error('Не удалось проиграть тестовый звук', err);
    }
    later(() => setTesting(false), TEST_BUSY_MS);
  };

  const testMixing = async () => {
    setMixTesting(true);
    setMixTestError(null);
    try {
      await playTestSoundMixed();
    } catch (err) {
      setMixTestError(errorText(err));
    }
    later(() => setMixTesting(false), TEST_BUSY_MS);
  };

  const done = async () => {
    // The settings and onClose of this render are the ones in force when the
    // button was pressed; later choices do not change what is completed.
    const chosen = settings;
    const close = onClose;
    if (!mandatory) {
      if ((await applyMixer(chosen)) && isOpen.current) close();
      return;
    }
    if (confirming.current) return;
    confirming.current = true;
    setChecking(true);
    try {
      await playTestSound(chosen.primaryDevice);
    } catch {
      // The user hears whether it worked; the setup goes on either way.
    }
    const ok = await applyMixer(chosen);
    setChecking(false);
    if (ok) {
      setFinished(true);
      later(close, FINISH_DELAY_MS);
    } else {
      confirming.current = false;
    }
  };

  const openCableDownload = (e: MouseEvent) => {
    e.preventDefault();
    openUrl(VIRTUAL_CABLE_URL).catch(() => {});
  };

  return (
    <Modal
      title={mandatory ? 'Первая настройка Brimtala' : 'Настройки звука'}
      onDismiss={mandatory ? undefined : onClose}
      style={{ width: 440 }}
    >
      {mandatory && (
        <p style={{ fontSize: 12.5, color: 'var(--text-secondary)', margin: '-6px 0 16px' }}>
          Укажи, куда играть звуки и (по желанию) как подмешивать их к твоему голосу. Это
          спросится только один раз.
        </p>
      )}

      <div className="field">
        <label htmlFor={ids.primary}>Наушники / динамики (это слышишь только ты)</label>
        <div style={{ display: 'flex', gap: 8 }}>
          <select
            id={ids.primary}
            style={{ flex: 1 }}
            value={settings.primaryDevice ?? ''}
            onChange={(e) => choose('primaryDevice', e.target.value)}
          >
            <option value="">Устройство по умолчанию</option>
            {outputDevices.map((d, i) => (
              <option key={i} value={d}>
                {d}
              </option>
            ))}
          </select>
          <button
            className="btn-ghost"
            style={{ whiteSpace: 'nowrap' }}
            disabled={testing}
            onClick={testPlayback}
          >
            {testing ? 'Играет…' : 'Проверить звук'}
          </button>
        </div>
      </div>

      <div
        className="field"
        style={{ borderTop: '1px solid var(--border-soft)', paddingTop: 14, marginTop: 4 }}
      >
        <label style={{ marginBottom: 10 }}>
          Подмешивать звуки в голос для звонков (необязательно)
        </label>
        <div style={{ marginBottom: 10 }}>
          <label htmlFor={ids.mic} style={{ fontSize: 10.5 }}>
            Твой микрофон
          </label>
          <select
            id={ids.mic}
            value={settings.micDevice ?? ''}
            onChange={(e) => choose('micDevice', e.target.value)}
          >
            <option value="">Не использовать</option>
            {inputDevices.map((d, i) => (
              <option key={i} value={d}>
                {d}
              </option>
            ))}
          </select>
        </div>
        <div>
          <label htmlFor={ids.virtual} style={{ fontSize: 10.5 }}>
            Куда отправлять смешанный звук (выбери это же устройство как микрофон в Discord/Zoom)
          </label>
          <div style={{ display: 'flex', gap: 8 }}>
            <select
              id={ids.virtual}
              style={{ flex: 1 }}
              value={settings.virtualDevice ?? ''}
              onChange={(e) => choose('virtualDevice', e.target.value)}
            >
              <option value="">Не использовать</option>
              {virtualDevices.map((d, i) => (
                <option key={i} value={d}>
                  {looksVirtual(d) ? d + VIRTUAL_MARK : d}
                </option>
              ))}
            </select>
            {mixing && (
              <button
                className="btn-ghost"
                style={{ whiteSpace: 'nowrap' }}
                disabled={mixTesting}
                onClick={testMixing}
              >
                {mixTesting ? 'Играет…' : 'Проверить смешивание'}
              </button>
            )}
          </div>
          {mixTestError !== null && (
            <div style={{ fontSize: 11.5, color: 'var(--danger)', marginTop: 6 }}>{mixTestError}</div>
          )}
          {mixTesting && mixTestError === null && (
            <div style={{ fontSize: 11.5, color: 'var(--text-dim)', marginTop: 6 }}>
              Сейчас в выбранное устройство играет тестовый звук вместе с твоим микрофоном — скажи
              что-нибудь и проверь в Windows: Настройки звука → Запись → выбери это устройство →
              «Прослушать это устройство», либо просто открой Discord/Zoom, выбери это устройство
              микрофоном и посмотри на индикатор громкости.
            </div>
          )}
        </div>
        {mixing && (
          <div style={{ marginTop: 10 }}>
            <label htmlFor={ids.gain} style={{ fontSize: 10.5 }}>
              Громкость твоего голоса в смеси
            </label>
            <input
              id={ids.gain}
              type="range"
              className="volume-slider"
              style={{ width: '100%' }}
              min={0}
              max={150}
              step={1}
              value={toSliderValue(settings.micGain, 100)}
              onChange={(e) => onChange({ ...settings, micGain: Number(e.target.value) / 100 })}
            />
          </div>
        )}
        <div
          style={{
            fontSize: 11.5,
            color: 'var(--text-dim)',
            marginTop: 12,
            lineHeight: 1.5,
            background: 'rgba(157, 92, 255, 0.06)',
            border: '1px solid var(--border-soft)',
            borderRadius: 'var(--radius-sm)',
            padding: 10,
          }}
        >
          Для «Куда отправлять смешанный звук» нужно виртуальное аудио-устройство — обычные
          колонки или наушники тут не подойдут. Если в списке выше такого устройства нет, скачай
          и установи{' '}
          <a href={VIRTUAL_CABLE_URL} style={{ color: 'var(--accent-glow)' }} onClick={openCableDownload}>
            VB-Cable
          </a>{' '}
          — без него смешивание работать не будет. После установки выбери «CABLE Input» здесь, в
          Brimtala, а «CABLE Output» укажи микрофоном в Discord/Zoom.
        </div>
        {mixerError !== null && (
          <div style={{ fontSize: 11.5, color: 'var(--danger)', marginTop: 8 }}>
            Не получилось включить микширование: {mixerError}
          </div>
        )}
      </div>

      <div className="modal-actions">
        {!mandatory && (
          <button className="btn-ghost" onClick={onClose}>
            Закрыть
          </button>
        )}
        <button className="btn-primary" disabled={checking} onClick={done}>
          {checking ? 'Проверяем устройства…' : finished ? 'Готово ✓' : 'Готово'}
        </button>
      </div>
    </Modal>
  );
}
