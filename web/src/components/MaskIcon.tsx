// An icon drawn by CSS instead of an SVG of its own: one box in the text's
// colour, masked by the icon's drawing. A history row draws its icons this
// way: a thousand rows of inline SVG icons cost the window about 100 MiB.
// All the drawings share one image, so the engine reads one image however
// many icons and rows there are.
import type { LucideIconData } from 'lucide-react';
import * as eighthNotes from 'lucide-react/icons/eighth-notes';
import * as film from 'lucide-react/icons/film';
import * as folder from 'lucide-react/icons/folder';
import * as play from 'lucide-react/icons/play';
import * as radio from 'lucide-react/icons/radio';
import * as rotateCcw from 'lucide-react/icons/rotate-ccw';
import * as trash from 'lucide-react/icons/trash';

// The drawings the icon components are made from; a filled one is drawn as
// the page fills it (the row's Play).
function drawing(module: unknown, filled = false): { data: LucideIconData; filled: boolean } {
  return { data: (module as { __iconData: LucideIconData }).__iconData, filled };
}

const DRAWINGS = {
  eighthNotes: drawing(eighthNotes),
  film: drawing(film),
  folder: drawing(folder),
  play: drawing(play, true),
  radio: drawing(radio),
  rotateCcw: drawing(rotateCcw),
  trash: drawing(trash),
};

export type MaskIconName = keyof typeof DRAWINGS;

const NAMES = Object.keys(DRAWINGS) as MaskIconName[];

// One strip of 24-unit cells, each drawing as the icon component draws it
// (2-unit round strokes), in one opaque colour: only the shape counts in a
// mask. The rules that place it are written once, in a style sheet of their
// own; an icon carries only its name (an image in each element's own style
// costs the window tens of kilobytes an icon).
let installed = false;

function install() {
  if (installed) return;
  installed = true;
  const cells = NAMES.map((name, i) => {
    const { data, filled } = DRAWINGS[name];
    const shapes = data.node
      .map(([tag, attributes]) => {
        const pairs = Object.entries(attributes).filter(([attribute]) => attribute !== 'key');
        return `<${tag} ${pairs.map(([attribute, value]) => `${attribute}="${String(value)}"`).join(' ')}/>`;
      })
      .join('');
    return `<g transform="translate(${24 * i} 0)" fill="${filled ? '#000' : 'none'}">${shapes}</g>`;
  });
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 ${24 * NAMES.length} 24" stroke="#000" ` +
    `stroke-width="2" stroke-linecap="round" stroke-linejoin="round">${cells.join('')}</svg>`;
  const strip = `url("data:image/svg+xml,${encodeURIComponent(svg)}") 0 0 / ${100 * NAMES.length}% 100% no-repeat`;
  const rules = [
    `.mask-icon{display:inline-block;flex-shrink:0;background-color:currentColor;-webkit-mask:${strip};mask:${strip}}`,
    ...NAMES.map((name, i) => {
      const at = `${(100 * i) / (NAMES.length - 1)}% 0`;
      return `.mask-icon[data-icon="${name}"]{-webkit-mask-position:${at};mask-position:${at}}`;
    }),
  ];
  const sheet = document.createElement('style');
  sheet.textContent = rules.join('\n');
  document.head.append(sheet);
}

export function MaskIcon({ name, className }: { name: MaskIconName; className: string }) {
  install();
  return <span aria-hidden="true" className={`mask-icon ${className}`} data-icon={name} />;
}
