import type { ReactNode } from 'react';

interface Props {
  slug: string;
  className?: string;
  size?: number;
}

function tile(fill: string, radius: number, glyph: ReactNode): ReactNode {
  return (
    <>
      <rect x="0" y="0" width="24" height="24" rx={radius} fill={fill} />
      {glyph}
    </>
  );
}

const TIKTOK_NOTE =
  'M16.6 2h-3.4v13.3a2.9 2.9 0 1 1-2.9-2.9c.3 0 .6 0 .9.1V9a6.4 6.4 0 1 0 5.4 6.3V8.6a8 8 0 0 0 4.6 1.5V6.7a4.6 4.6 0 0 1-4.6-4.7Z';

const DRAWINGS: Record<string, () => ReactNode> = {
  youtube: () => (
    <>
      <path d="M23 7.2a3 3 0 0 0-2.1-2.1C19 4.6 12 4.6 12 4.6s-7 0-8.9.5A3 3 0 0 0 1 7.2 31 31 0 0 0 .5 12a31 31 0 0 0 .5 4.8 3 3 0 0 0 2.1 2.1c1.9.5 8.9.5 8.9.5s7 0 8.9-.5a3 3 0 0 0 2.1-2.1 31 31 0 0 0 .5-4.8 31 31 0 0 0-.5-4.8Z" fill="#FF0000" />
      <path d="M9.75 15.3 15.5 12 9.75 8.7Z" fill="#fff" />
    </>
  ),
  // The black note sits on black chips and badges too: its cyan and rose
  // echoes and a thin white rim draw its outline there, while the note itself
  // stays black on white.
  tiktok: () => (
    <>
      <path d={TIKTOK_NOTE} fill="#25F4EE" transform="translate(-1.2 -1)" />
      <path d={TIKTOK_NOTE} fill="#FE2C55" transform="translate(1.2 1)" />
      <path d={TIKTOK_NOTE} fill="#000000" stroke="#fff" strokeWidth="2" strokeLinejoin="round" paintOrder="stroke" />
    </>
  ),
  douyin: () =>
    tile('#FE2C55', 5, <path d="M14.5 5h-2.4v9.6a2 2 0 1 1-2-2v-2.5a4.5 4.5 0 1 0 4.4 4.5V9.4a5.6 5.6 0 0 0 3.3 1V8a3.3 3.3 0 0 1-3.3-3Z" fill="#fff" />),
  instagram: () =>
    tile(
      '#E1306C',
      6,
      <>
        <rect x="5" y="5" width="14" height="14" rx="4" fill="none" stroke="#fff" strokeWidth="2" />
        <circle cx="12" cy="12" r="3.2" fill="none" stroke="#fff" strokeWidth="2" />
        <circle cx="16.3" cy="7.7" r="1" fill="#fff" />
      </>,
    ),
  twitter: () => tile('#000000', 5, <path d="M6 6h3.6l3 4.2L16.2 6h1.6l-4.5 5.2L18.5 18h-3.6l-3.2-4.5L7.7 18H6.1l4.9-5.6Z" fill="#fff" />),
  rednote: () =>
    tile(
      '#FF2442',
      5,
      <text x="12" y="16.5" textAnchor="middle" fontSize="10" fontWeight="900" fontFamily="sans-serif" fill="#fff">
        RED
      </text>,
    ),
  bilibili: () =>
    tile(
      '#00A1D6',
      6,
      <>
        <rect x="4.5" y="7.5" width="15" height="11" rx="2.5" fill="none" stroke="#fff" strokeWidth="2" />
        <path d="M8.5 4.5 10.5 7.5M15.5 4.5 13.5 7.5" stroke="#fff" strokeWidth="2" strokeLinecap="round" />
        <path d="M9 12v1.5M15 12v1.5" stroke="#fff" strokeWidth="2" strokeLinecap="round" />
      </>,
    ),
  facebook: () => tile('#1877F2', 6, <path d="M13.2 20v-6.3h2.2l.3-2.6h-2.5V9.5c0-.7.2-1.3 1.3-1.3h1.3V5.9a17 17 0 0 0-2-.1c-2 0-3.3 1.2-3.3 3.4v1.9H8.3v2.6h2.2V20Z" fill="#fff" />),
  twitch: () =>
    tile(
      '#9146FF',
      6,
      <>
        <path d="M6.5 4.5 5.5 7v11h3.5v2h2l2-2h2.8l3.7-3.7V4.5Zm10.8 9.1-2.2 2.2h-3.4l-1.9 1.9v-1.9H7.3V6.1h10Z" fill="#fff" />
        <path d="M11 8.5v4M15 8.5v4" stroke="#fff" strokeWidth="1.6" />
      </>,
    ),
  pinterest: () =>
    tile(
      '#E60023',
      6,
      <path d="M12.3 4.5c-4.2 0-6.3 3-6.3 5.5 0 1.5.6 2.8 1.8 3.3.2.1.4 0 .4-.2l.2-.7c.1-.2 0-.3-.1-.5-.4-.4-.6-1-.6-1.8 0-2.3 1.7-4.3 4.5-4.3 2.4 0 3.8 1.5 3.8 3.5 0 2.6-1.2 4.8-2.9 4.8-1 0-1.7-.8-1.4-1.7.3-1.2.8-2.4.8-3.2 0-.7-.4-1.3-1.2-1.3-1 0-1.7 1-1.7 2.3 0 .9.3 1.4.3 1.4l-1.2 5.1c-.3 1.3 0 3 0 3.1 0 .1.1.1.2.1.1-.1 1-1.3 1.4-2.6l.5-2.1c.3.5 1.1 1 2 1 2.6 0 4.4-2.4 4.4-5.6 0-2.4-2.1-4.7-5.2-4.7Z" fill="#fff" />,
    ),
};
DRAWINGS.x = DRAWINGS.twitter;
DRAWINGS.xiaohongshu = DRAWINGS.rednote;

function globe(): ReactNode {
  return (
    <g fill="none" stroke="currentColor" strokeWidth="2" strokeLinecap="round" strokeLinejoin="round">
      <circle cx="12" cy="12" r="10" />
      <path d="M2 12h20" />
      <path d="M12 2a15 15 0 0 1 4 10 15 15 0 0 1-4 10 15 15 0 0 1-4-10 15 15 0 0 1 4-10Z" />
    </g>
  );
}

export function PlatformLogo({ slug, className = 'w-4 h-4', size = 16 }: Props) {
  const key = String(slug ?? '').toLowerCase();
  const draw = Object.prototype.hasOwnProperty.call(DRAWINGS, key) ? DRAWINGS[key] : globe;
  return (
    <svg viewBox="0 0 24 24" width={size} height={size} className={`shrink-0 ${className}`} aria-hidden="true" data-logo={draw === globe ? 'globe' : key}>
      {draw()}
    </svg>
  );
}
