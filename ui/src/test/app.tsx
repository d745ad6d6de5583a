import { StrictMode } from 'react';
import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { vi } from 'vitest';
import userEvent from '@testing-library/user-event';
import App from '../App';
import { DEFAULT_SETTINGS, type Settings, type Sound } from '../library';
import { backend } from './fakePlatform';

export const ONBOARDED: Settings = { ...DEFAULT_SETTINGS, onboarded: true };

export function sound(id: string, name: string, extra: Partial<Sound> = {}): Sound {
  return {
    id,
    name,
    path: `C:\\Звуки\\${name}.mp3`,
    color: '#7c3aed',
    categoryId: 'general',
    volume: 1,
    ...extra,
  };
}

// Renders the page as main.tsx does (strict mode included) over the given
// library file content.
export function renderApp(file: Record<string, unknown> = {}) {
  backend.data = structuredClone(file);
  const user = userEvent.setup();
  const utils = render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
  return { user, ...utils };
}

export async function startMain(file: Record<string, unknown> = {}) {
  const settings = { ...ONBOARDED, ...((file.settings as object) ?? {}) };
  const view = renderApp({ ...file, settings });
  await screen.findByRole('banner');
  return view;
}

export async function startFirstRun(file: Record<string, unknown> = {}) {
  const view = renderApp(file);
  await screen.findByRole('heading', { name: 'Первая настройка Brimtala' });
  return view;
}

export const tile = (name: string) => screen.getByTitle(name);

export function chipNames(): string[] {
  return Array.from(document.querySelectorAll('.active-chip')).map((c) => c.textContent ?? '');
}

// Waits until every request the page has started has been answered and the
// page has settled, by waiting for the request log to stop growing.
export async function settle() {
  let last = -1;
  await waitFor(
    () => {
      const now = backend.calls.length;
      const stable = now === last;
      last = now;
      if (!stable) throw new Error('still busy');
    },
    { interval: 20 },
  );
}

// Runs a step on a fake clock. The testing library's own waiting helpers
// need the real one, so they may be used only after this returns.
export async function onFakeClock(step: () => Promise<void>) {
  vi.useFakeTimers();
  try {
    await step();
  } finally {
    vi.useRealTimers();
  }
}

export const advance = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));

// Completes the first-run dialog as it stands.
export async function finishFirstRun() {
  await onFakeClock(async () => {
    fireEvent.click(screen.getByRole('button', { name: 'Готово' }));
    await advance(600);
  });
  await screen.findByRole('banner');
}
