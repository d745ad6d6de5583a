import { render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ReactElement } from 'react';
import sheet from './styles.css?raw';
import { DEFAULT_SETTINGS } from './library';
import { SettingsDialog } from './components/SettingsDialog';
import { SoundEditorDialog } from './components/SoundEditorDialog';
import { PlayerBar } from './components/PlayerBar';

vi.mock('./platform', async () => (await import('./test/fakePlatform')).fakePlatform);

const noop = () => {};

let style: HTMLStyleElement;
beforeEach(() => {
  style = document.createElement('style');
  style.textContent = sheet;
  document.head.appendChild(style);
});
afterEach(() => style.remove());

// The web view (WebKitGTK) paints a control with the platform's own look in its light theme,
// over which the page's light text cannot be read; each form control has to switch it off.
describe('form controls draw in the theme, not in the platform look', () => {
  it.each<[string, ReactElement, string]>([
    [
      'settings dialog',
      <SettingsDialog
        settings={{ ...DEFAULT_SETTINGS, micDevice: 'Mic', virtualDevice: 'CABLE Input' }}
        outputDevices={['Speakers', 'CABLE Input']}
        inputDevices={['Mic']}
        onChange={noop}
        onClose={noop}
      />,
      'select, input[type=range]',
    ],
    [
      'sound editor',
      <SoundEditorDialog
        draft={{ name: 'Гудок', categoryId: 'general', color: '#7c3aed' }}
        categories={[{ id: 'general', name: 'Общее' }]}
        onChange={noop}
        onCancel={noop}
        onSave={noop}
      />,
      'select',
    ],
    [
      'player bar',
      <PlayerBar
        activeInstances={[]}
        sounds={[]}
        masterVolume={0.8}
        onMasterVolumeChange={noop}
        onStopInstance={noop}
        onStopAll={noop}
      />,
      'input[type=range]',
    ],
  ])('%s', (_label, element, selector) => {
    const { container } = render(element);
    const controls = Array.from(container.querySelectorAll(selector));
    expect(controls.length).toBeGreaterThan(0);
    for (const control of controls) {
      expect([control.tagName, getComputedStyle(control).appearance]).toEqual([control.tagName, 'none']);
    }
  });
});
