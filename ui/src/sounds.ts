import type { Sound } from './library';

// One playing sound as the page tracks it.
export interface ActiveInstance {
  instanceId: string; // what play_sound answered
  soundId: string;
}

export const TILE_COLORS = ['#7c3aed', '#e0aaff', '#4ee6a8', '#ff5d8f', '#ffd166', '#5cc8ff'];

export function randomTileColor(): string {
  return TILE_COLORS[Math.floor(Math.random() * TILE_COLORS.length)];
}

// The file name without its directories and its last extension.
export function baseName(path: string): string {
  const pieces = path.split(/[\\/]/);
  const last = pieces[pieces.length - 1];
  return last.replace(/\.[^.]+$/, '');
}

export function draftNameFor(paths: string[]): string {
  const base = baseName(paths[0]);
  return paths.length === 1 ? base : `${base} + ещё ${paths.length - 1}`;
}

export function visibleSounds(
  sounds: Sound[],
  activeCategoryId: string | null,
  query: string,
): Sound[] {
  let list = activeCategoryId === null ? sounds : sounds.filter((s) => s.categoryId === activeCategoryId);
  const needle = query.trim().toLowerCase();
  if (needle !== '') list = list.filter((s) => String(s.name).toLowerCase().includes(needle));
  return list;
}

// Slider position for a stored fraction: nearest whole step, halves up.
export function toSliderValue(fraction: number, scale: number): number {
  return Math.round(fraction * scale);
}
