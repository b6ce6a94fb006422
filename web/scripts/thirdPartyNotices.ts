// The build's list of the code of others in the built page, with each
// package's licence text as it ships it: written to dist/ as
// third-party-notices.txt, which the shell embeds with the page's other files.
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Plugin } from 'vite';

export const NOTICES_FILE = 'third-party-notices.txt';

/**
 * Packages whose code reaches the page other than as a module of its
 * script: Tailwind writes its base styles into the style sheet.
 */
const STYLE_SHEET_PACKAGES = ['tailwindcss'];

/** The folder of the package a module comes from, if it comes from one. */
export function packageRoot(moduleId: string): string | null {
  const path = moduleId.replace(/^\0/, '').split('?')[0];
  const match = /^(.*\/node_modules\/(?:@[^/]+\/)?[^/]+)\//.exec(path);
  return match ? match[1] : null;
}

function licenceText(root: string): string {
  const file = readdirSync(root).find((name) => /^(licen[cs]e|copying)(\.(md|txt))?$/i.test(name));
  if (file === undefined) throw new Error(`${root}: the package ships no licence file`);
  return readFileSync(join(root, file), 'utf8').trim();
}

/** The notices of the packages in `roots`, by name, each with its licence text. */
export function noticesText(roots: Iterable<string>): string {
  const packages = [...new Set(roots)]
    .map((root) => {
      const manifest = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8')) as { name: string; version: string; license?: string };
      return { ...manifest, text: licenceText(root) };
    })
    .sort((a, b) => a.name.localeCompare(b.name));
  const rule = '-'.repeat(72);
  return [
    'Third-party notices',
    '',
    'The page shown in the window holds code of the packages below, each under',
    'the licence whose text follows its name. The row icons drawn from the style',
    "sheet are Lucide's drawings, under lucide-react's licence.",
    '',
    ...packages.flatMap((p) => [rule, `${p.name} ${p.version} (${p.license ?? 'see the text below'})`, rule, '', p.text, '']),
  ].join('\n');
}

/** Writes the notices of every package the built page holds. */
export function thirdPartyNotices(): Plugin {
  return {
    name: 'third-party-notices',
    apply: 'build',
    generateBundle(_options, bundle) {
      const roots = new Set<string>();
      for (const output of Object.values(bundle)) {
        if (output.type !== 'chunk') continue;
        for (const [id, module] of Object.entries(output.modules)) {
          const root = packageRoot(id);
          if (root !== null && module.renderedLength > 0) roots.add(root);
        }
      }
      for (const name of STYLE_SHEET_PACKAGES) {
        const root = join(__dirname, '..', 'node_modules', name);
        if (existsSync(root)) roots.add(root);
      }
      this.emitFile({ type: 'asset', fileName: NOTICES_FILE, source: noticesText(roots) });
    },
  };
}
