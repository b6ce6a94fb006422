export interface Platform {
  slug: string;
  name: string;
  bgClass: string;
  textColor: string;
  domains: string[];
}

// Table order decides detection (first match wins) and the order of the
// "Supported:" chips.
export const PLATFORMS: Platform[] = [
  { slug: 'youtube', name: 'YouTube', bgClass: 'bg-red-600', textColor: 'text-white', domains: ['youtube.com', 'youtu.be', 'youtube-nocookie.com'] },
  { slug: 'tiktok', name: 'TikTok', bgClass: 'bg-black', textColor: 'text-white', domains: ['tiktok.com', 'vm.tiktok.com', 'vt.tiktok.com'] },
  { slug: 'douyin', name: 'Douyin', bgClass: 'bg-rose-600', textColor: 'text-white', domains: ['douyin.com', 'iesdouyin.com'] },
  { slug: 'instagram', name: 'Instagram', bgClass: 'bg-pink-600', textColor: 'text-white', domains: ['instagram.com', 'instagr.am'] },
  { slug: 'twitter', name: 'Twitter / X', bgClass: 'bg-sky-500', textColor: 'text-white', domains: ['twitter.com', 'x.com'] },
  { slug: 'rednote', name: 'RedNote', bgClass: 'bg-red-500', textColor: 'text-white', domains: ['xiaohongshu.com', 'xhslink.com'] },
  { slug: 'bilibili', name: 'Bilibili', bgClass: 'bg-cyan-500', textColor: 'text-white', domains: ['bilibili.com', 'b23.tv'] },
  { slug: 'facebook', name: 'Facebook', bgClass: 'bg-blue-600', textColor: 'text-white', domains: ['facebook.com', 'fb.watch', 'fb.com', 'm.facebook.com'] },
  { slug: 'twitch', name: 'Twitch', bgClass: 'bg-purple-600', textColor: 'text-white', domains: ['twitch.tv'] },
  { slug: 'pinterest', name: 'Pinterest', bgClass: 'bg-red-700', textColor: 'text-white', domains: ['pinterest.com', 'pin.it'] },
  { slug: 'unknown', name: 'Web Video', bgClass: 'bg-purple-600', textColor: 'text-white', domains: [] },
];

const UNKNOWN = PLATFORMS[PLATFORMS.length - 1];

export const SUPPORTED_PLATFORMS: Platform[] = PLATFORMS.filter((p) => p.slug !== 'unknown');

/** The host name of a typed link, lower-cased; a link without a scheme is read as https. */
function linkHost(text: string): string | null {
  const link = /^[a-z][a-z0-9+.-]*:\/\//.test(text) ? text : `https://${text}`;
  try {
    return new URL(link).hostname.replace(/\.$/, '');
  } catch {
    return null;
  }
}

/**
 * Labels the badge beside the link input only. A domain matches the link's host
 * name itself or any host below it, never a longer name that merely ends the
 * same ("netflix.com" is not "x.com") nor a mention elsewhere in the link.
 */
export function detectPlatform(text: unknown): Platform {
  if (typeof text !== 'string' || text === '') return UNKNOWN;
  const host = linkHost(text.toLowerCase().trim());
  if (host === null || host === '') return UNKNOWN;
  for (const platform of SUPPORTED_PLATFORMS) {
    if (platform.domains.some((domain) => host === domain || host.endsWith(`.${domain}`))) return platform;
  }
  return UNKNOWN;
}

export function platformFromSlug(slug: string | null | undefined): Platform {
  const text = typeof slug === 'string' ? slug : '';
  const lower = text.toLowerCase();
  const known = PLATFORMS.find((p) => p.slug === lower);
  if (known) return known;
  if (text === '') return UNKNOWN;
  return { ...UNKNOWN, domains: [], slug: text, name: text.charAt(0).toUpperCase() + text.slice(1) };
}
