// The library the page benchmarks run on: `count` sounds over five categories, with names that
// share prefixes (so a search narrows step by step) and a hotkey on the first ten.
import { settings, sound } from '../../../tests/e2e/page_support.mjs';

const WORDS = ['Звук', 'Гудок', 'Смех', 'Барабан', 'Сирена', 'Аплодисменты', 'Кот', 'Дверь'];
const COLORS = ['#7c3aed', '#e0aaff', '#4ee6a8', '#ff5d8f', '#ffd166', '#5cc8ff'];

export function benchLibrary(count = 500) {
  const categories = [{ id: 'general', name: 'Общее' }];
  for (let c = 1; c < 5; c++) categories.push({ id: `cat-${c}`, name: `Категория ${c}` });
  const sounds = Array.from({ length: count }, (_, i) => sound({
    id: `00000000-0000-4000-8000-${String(i).padStart(12, '0')}`,
    name: `${WORDS[i % WORDS.length]} ${String(i).padStart(3, '0')}`,
    path: `/media/sounds/${i}.mp3`,
    color: COLORS[i % COLORS.length],
    categoryId: categories[i % categories.length].id,
    ...(i < 10 ? { hotkey: `Ctrl+Alt+Digit${i}` } : {}),
  }));
  return { categories, sounds, settings: settings() };
}

export function median(values) {
  const v = [...values].sort((a, b) => a - b);
  const n = v.length;
  return n % 2 ? v[(n - 1) / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

export function percentile(values, p) {
  const v = [...values].sort((a, b) => a - b);
  return v[Math.min(v.length - 1, Math.ceil((p / 100) * v.length) - 1)];
}
