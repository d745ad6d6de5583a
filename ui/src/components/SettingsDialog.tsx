import { useCallback, useEffect, useId, useMemo, useRef, useState, type MouseEvent } from 'react';
import { isMixingEnabled, type Settings } from '../library';
import { playTestSound, playTestSoundMixed } from '../commands';
import { applyMixerSettings, handMixerChoice, type MixerInForce } from '../mixer';
import { looksVirtual, sortVirtualFirst } from '../devices';
import { toSliderValue } from '../sounds';
import { VIRTUAL_CABLE_URL } from '../config';
import { hostSystem } from '../system';
import { openUrl } from '../platform';
import { Modal } from './Modal';

export interface SettingsDialogProps {
  settings: Settings;
  outputDevices: string[];
  inputDevices: string[];
  onChange: (settings: Settings) => void;
  onClose: () => void;
  mandatory?: boolean;
  // What the mixer holds, kept up to date by every hand-over of the dialog.
  mixerInForce?: MixerInForce;
}

// A test button stays busy this long after its answer, so it cannot be
// pressed again while the test sound still plays.
export const TEST_BUSY_MS = 900;
// How long "Готово ✓" shows before the first setup completes.
export const FINISH_DELAY_MS = 600;

const VIRTUAL_MARK = ' ✓ похоже на виртуальное устройство';

// The virtual cable on Linux: a null sink whose monitor source the chat program takes as its
// microphone. The sound server lists that source as "Monitor of" and the sink's name.
const NULL_SINK_COMMAND = String.raw`pactl load-module module-null-sink sink_name=cable "sink_properties='device.description=\"CABLE Input\"'"`;
const monitorOf = (device: string | null) => `«Monitor of ${device ?? '…'}»`;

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
  mixerInForce,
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

  // The line sits at the end of the body, which a small window shows scrolled to its top: the
  // answer to "Готово" is brought into view, or the press would seem to do nothing.
  const mixerErrorLine = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (mixerError !== null) mixerErrorLine.current?.scrollIntoView?.({ block: 'nearest' });
  }, [mixerError]);

  const windows = hostSystem() === 'windows';
  const virtualDevices = useMemo(() => sortVirtualFirst(outputDevices), [outputDevices]);
  const mixing = isMixingEnabled(settings);
  const ids = { primary: useId(), mic: useId(), virtual: useId(), gain: useId() };

  const choose = (field: 'primaryDevice' | 'micDevice' | 'virtualDevice', value: string) =>
    onChange({ ...settings, [field]: value === '' ? null : value });

  const applyMixer = useCallback(async (s: Settings): Promise<boolean> => {
    setMixerError(null);
    try {
      await handMixerChoice(s, mixerInForce);
      return true;
    } catch (err) {
      setMixerError(errorText(err));
      return false;
    }
  }, [mixerInForce]);

  // What the mixer held before the first mixing test of this dialog, while a test has handed it
  // a choice that no "Готово" has confirmed; and the last test, which a restore waits for.
  const beforeTests = useRef<{ settings: Settings | null } | null>(null);
  const lastTest = useRef<Promise<void>>(Promise.resolve());

  const testPlayback = async () => {
    setTesting(true);
    try {
      await playTestSound(settings.primaryDevice);
    } catch (err) {
      console.error('Не удалось проиграть тестовый звук', err);
    }
    later(() => setTesting(false), TEST_BUSY_MS);
  };

  // The test plays through the mixer, so the mixer is first handed the choice on screen, as
  // "Готово" would hand it.
  const testMixing = async () => {
    setMixTesting(true);
    setMixTestError(null);
    beforeTests.current ??= { settings: mixerInForce?.current ?? null };
    const run = (async () => {
      try {
        await applyMixerSettings(settings, mixerInForce);
        await playTestSoundMixed();
      } catch (err) {
        setMixTestError(errorText(err));
      }
    })();
    lastTest.current = run;
    await run;
    later(() => setMixTesting(false), TEST_BUSY_MS);
  };

  // Leaving without "Готово" gives the mixer back what it held before this dialog's tests.
  const leave = () => {
    const before = beforeTests.current;
    beforeTests.current = null;
    if (before) {
      void lastTest.current
        .then(() => handMixerChoice(before.settings, mixerInForce))
        .catch((err) => console.error('Не удалось вернуть микшер к прежним устройствам', err));
    }
    onClose();
  };

  const done = async () => {
    // The settings and onClose of this render are the ones in force when the
    // button was pressed; later choices do not change what is completed.
    const chosen = settings;
    const close = onClose;
    if (!mandatory) {
      if ((await applyMixer(chosen)) && isOpen.current) {
        beforeTests.current = null;
        close();
      }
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
      onDismiss={mandatory ? undefined : leave}
      className="settings-card"
      actions={
        <>
          {!mandatory && (
            <button className="btn-ghost" onClick={leave}>
              Закрыть
            </button>
          )}
          <button className="btn-primary" disabled={checking} onClick={done}>
            {checking ? 'Проверяем устройства…' : finished ? 'Готово ✓' : 'Готово'}
          </button>
        </>
      }
    >
      {mandatory && (
        <p className="settings-intro">
          Укажи, куда играть звуки и (по желанию) как подмешивать их к твоему голосу. Это
          спросится только один раз.
        </p>
      )}

      <div className="field">
        <label htmlFor={ids.primary}>Наушники / динамики (это слышишь только ты)</label>
        <div className="settings-row">
          <select
            id={ids.primary}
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
          <button className="btn-ghost" disabled={testing} onClick={testPlayback}>
            {testing ? 'Играет…' : 'Проверить звук'}
          </button>
        </div>
      </div>

      <div className="field settings-mixing">
        <label className="settings-mixing-title">
          Подмешивать звуки в голос для звонков (необязательно)
        </label>
        <div className="settings-mic">
          <label htmlFor={ids.mic} className="settings-sublabel">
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
          <label htmlFor={ids.virtual} className="settings-sublabel">
            Куда отправлять смешанный звук (выбери это же устройство как микрофон в Discord/Zoom)
          </label>
          <div className="settings-row">
            <select
              id={ids.virtual}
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
              <button className="btn-ghost" disabled={mixTesting} onClick={testMixing}>
                {mixTesting ? 'Играет…' : 'Проверить смешивание'}
              </button>
            )}
          </div>
          {mixTestError !== null && <div className="settings-note error">{mixTestError}</div>}
          {mixTesting && mixTestError === null && (
            <div className="settings-note">
              {windows ? (
                <>
                  Сейчас в выбранное устройство играет тестовый звук вместе с твоим микрофоном —
                  скажи что-нибудь и проверь в Windows: Настройки звука → Запись → выбери это
                  устройство → «Прослушать это устройство», либо просто открой Discord/Zoom,
                  выбери это устройство микрофоном и посмотри на индикатор громкости.
                </>
              ) : (
                <>
                  Сейчас в выбранное устройство играет тестовый звук вместе с твоим микрофоном —
                  скажи что-нибудь и проверь в Linux: pavucontrol → Устройства ввода (все) →
                  {` ${monitorOf(settings.virtualDevice)} `}→ индикатор уровня, либо просто открой
                  Discord/Zoom, выбери {monitorOf(settings.virtualDevice)} микрофоном и посмотри на
                  индикатор громкости.
                </>
              )}
            </div>
          )}
        </div>
        {mixing && (
          <div className="settings-gain">
            <label htmlFor={ids.gain} className="settings-sublabel">
              Громкость твоего голоса в смеси
            </label>
            <input
              id={ids.gain}
              type="range"
              className="volume-slider"
              min={0}
              max={150}
              step={1}
              value={toSliderValue(settings.micGain, 100)}
              onChange={(e) => onChange({ ...settings, micGain: Number(e.target.value) / 100 })}
            />
          </div>
        )}
        {windows ? (
          <div className="settings-info">
            Для «Куда отправлять смешанный звук» нужно виртуальное аудио-устройство — обычные
            колонки или наушники тут не подойдут. Если в списке выше такого устройства нет, скачай
            и установи{' '}
            <a href={VIRTUAL_CABLE_URL} onClick={openCableDownload}>
              VB-Cable
            </a>{' '}
            — без него смешивание работать не будет. После установки выбери «CABLE Input» здесь, в
            Brimtala, а «CABLE Output» укажи микрофоном в Discord/Zoom.
          </div>
        ) : (
          <div className="settings-info">
            Для «Куда отправлять смешанный звук» нужно виртуальное аудио-устройство — обычные
            колонки или наушники тут не подойдут. Если в списке выше такого устройства нет, создай
            его командой в терминале <code className="settings-command">{NULL_SINK_COMMAND}</code>{' '}
            — без него смешивание работать не будет. После этого выбери «CABLE Input» здесь, в
            Brimtala, а «Monitor of CABLE Input» укажи микрофоном в Discord/Zoom.
          </div>
        )}
        {mixerError !== null && (
          <div className="settings-note error settings-mixer-error" ref={mixerErrorLine}>
            Не получилось включить микширование: {mixerError}
          </div>
        )}
      </div>
    </Modal>
  );
}
