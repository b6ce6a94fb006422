// The built page's third-party notices: every package the page depends on at
// run time, each with the licence text it ships.
import { readdirSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const WEB = resolve(__dirname, '../..');
const manifest = (name: string) => JSON.parse(readFileSync(join(WEB, 'node_modules', name, 'package.json'), 'utf8'));

describe('third-party notices', () => {
  it('name every package the page runs on, as npm resolves them, with its licence text', () => {
    const notices = readFileSync(join(WEB, 'dist', 'third-party-notices.txt'), 'utf8');
    // The page's dependencies and theirs, but for those of type declarations
    // only; Tailwind writes its base styles into the style sheet.
    const expected = new Set<string>(['tailwindcss']);
    const seen = new Set<string>();
    const hasCode = (name: string) =>
      readdirSync(join(WEB, 'node_modules', name), { recursive: true, encoding: 'utf8' }).some((file) => /\.[cm]?js$/.test(file));
    const visit = (name: string) => {
      if (seen.has(name)) return;
      seen.add(name);
      if (hasCode(name)) expected.add(name);
      for (const dependency of Object.keys(manifest(name).dependencies ?? {})) visit(dependency);
    };
    for (const name of Object.keys(manifest('..').dependencies)) visit(name);
    const named = [...notices.matchAll(/^(\S+) \S+ \([^)]*\)$/gm)].map((match) => match[1]);
    expect(named.sort()).toEqual([...expected].sort());
    for (const name of expected) {
      const folder = join(WEB, 'node_modules', name);
      const file = readdirSync(folder).find((entry) => /^licen[cs]e/i.test(entry))!;
      expect(notices).toContain(readFileSync(join(folder, file), 'utf8').trim());
    }
  });
});
