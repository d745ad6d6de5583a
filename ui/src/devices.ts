export const VIRTUAL_DEVICE_HINTS = [
  'cable',
  'voicemeeter',
  'blackhole',
  'virtual',
  'loopback',
  'vac',
  'виртуальн',
];

export function looksVirtual(name: string): boolean {
  const lower = name.toLowerCase();
  return VIRTUAL_DEVICE_HINTS.some((hint) => lower.includes(hint));
}

export function sortVirtualFirst(names: string[]): string[] {
  return [...names.filter(looksVirtual), ...names.filter((n) => !looksVirtual(n))];
}
