// Outward links open in the system's default handler, never inside the
// window: a plain primary click on a link with target "_blank" (or with Ctrl
// or Shift held) goes to the shell's opener.
import { invoke } from './bridge';

const OPENABLE = /^(https?|mailto|tel):/i;

export function interceptOutwardLinks(root: Document = document): void {
  root.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const target = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (!(target instanceof HTMLAnchorElement)) return;
    if (target.target !== '_blank' && !event.ctrlKey && !event.shiftKey) return;
    event.preventDefault();
    // The window has no second view: a link of another scheme opens nowhere.
    if (!OPENABLE.test(target.href)) return;
    invoke('plugin:opener|open_url', { url: target.href }).catch((error) => {
      console.warn('Could not open the link:', error);
    });
  });
}
