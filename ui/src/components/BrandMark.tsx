export function BrandMark() {
  return (
    <svg width="100%" height="100%" viewBox="0 0 40 40" aria-hidden="true">
      <defs>
        {/* In user space: a bounding-box gradient would vanish on the zero-width bars. */}
        <linearGradient id="brand-gradient" gradientUnits="userSpaceOnUse" x1="0" y1="0" x2="40" y2="40">
          <stop offset="0%" stopColor="#9d5cff" />
          <stop offset="100%" stopColor="#e0aaff" />
        </linearGradient>
      </defs>
      <circle cx="20" cy="20" r="18" fill="url(#brand-gradient)" opacity="0.15" />
      <g stroke="url(#brand-gradient)" strokeWidth="3" strokeLinecap="round">
        <line x1="11" y1="16" x2="11" y2="24" />
        <line x1="17" y1="9" x2="17" y2="27" />
        <line x1="23" y1="9" x2="23" y2="27" />
        <line x1="29" y1="16" x2="29" y2="24" />
      </g>
    </svg>
  );
}
