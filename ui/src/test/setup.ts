import { afterEach, beforeEach, vi } from 'vitest';
import { cleanup } from '@testing-library/react';
import { backend } from './fakePlatform';

beforeEach(() => {
  backend.reset();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});
