import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { Modal } from './Modal';

// What the browser sends for a press on one element and a release on another: the click goes
// to the nearest element that holds both.
function pressAndRelease(down: Element, up: Element, clicked: Element) {
  fireEvent.mouseDown(down);
  fireEvent.mouseUp(up);
  fireEvent.click(clicked);
}

describe('Modal backdrop', () => {
  it.each([
    ['a drag from a field out to the backdrop keeps it', 'field', 'overlay', false],
    ['a drag from the backdrop into the card keeps it', 'overlay', 'card', false],
    ['a press and a release on the backdrop dismiss it', 'overlay', 'overlay', true],
  ] as const)('%s', (_label, down, up, dismissed) => {
    const onDismiss = vi.fn();
    render(
      <Modal title="Новая категория" onDismiss={onDismiss} actions={null}>
        <input aria-label="Название" />
      </Modal>,
    );
    const at = {
      overlay: document.querySelector('.modal-overlay')!,
      card: screen.getByRole('dialog'),
      field: screen.getByLabelText('Название'),
    };
    pressAndRelease(at[down], at[up], at.overlay);
    expect(onDismiss).toHaveBeenCalledTimes(dismissed ? 1 : 0);
  });
});
