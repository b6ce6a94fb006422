// An icon drawn by CSS instead of an SVG of its own (MaskIcon.css): a
// history row draws its icons this way, since a thousand rows of inline SVG
// icons cost the window about 100 MiB.
import './MaskIcon.css';

export type MaskIconName = 'eighthNotes' | 'film' | 'folder' | 'play' | 'radio' | 'rotateCcw' | 'trash';

export function MaskIcon({ name, className }: { name: MaskIconName; className: string }) {
  return <span aria-hidden="true" className={`mask-icon ${className}`} data-icon={name} />;
}
