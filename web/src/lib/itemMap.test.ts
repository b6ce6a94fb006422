import { describe, expect, it } from 'vitest';
import { EMPTY_ITEM_MAP, newestFirst, withItem, withList, withoutHistory, withoutItem, type ItemMap } from './itemMap';
import type { Item, ItemStatus } from './types';

function item(id: string, status: ItemStatus, created_at = 1000): Item {
  return {
    id,
    source_url: `https://a.test/${id}`,
    title: id,
    author: '',
    thumbnail: '',
    platform: 'youtube',
    kind: 'video',
    quality: '720',
    status,
    file_path: null,
    size_bytes: null,
    error: null,
    created_at,
    updated_at: created_at,
  };
}

const ids = (items: Item[]) => items.map((i) => i.id);
const history = (map: ItemMap) => ids(newestFirst(map.ended, map.place));
const active = (map: ItemMap) => ids(newestFirst(map.running, map.place));
const never = () => false;

describe('the item map', () => {
  it('keeps each item of a tie in its first place, wherever it goes meanwhile', () => {
    // Four items of one millisecond and a newer one, as the list gave them.
    let map = withList(EMPTY_ITEM_MAP, [item('new', 'done', 2000), item('a', 'done'), item('b', 'failed'), item('c', 'done'), item('d', 'canceled')], never);
    expect(history(map)).toEqual(['new', 'a', 'b', 'c', 'd']);
    // "a" runs again and ends; "c" runs again and is still running.
    map = withItem(map, item('a', 'queued'));
    map = withItem(map, item('c', 'running'));
    map = withItem(map, item('a', 'running'));
    expect(history(map)).toEqual(['new', 'b', 'd']);
    expect(active(map)).toEqual(['a', 'c']);
    map = withItem(map, item('a', 'done'));
    expect(history(map)).toEqual(['new', 'a', 'b', 'd']);
    map = withItem(map, item('c', 'failed'));
    expect(history(map)).toEqual(['new', 'a', 'b', 'c', 'd']);
    // A new item of the same millisecond stands behind those known before it.
    map = withItem(map, item('e', 'done'));
    expect(history(map)).toEqual(['new', 'a', 'b', 'c', 'd', 'e']);
    // A removed item that comes back (a new event after a clear) is new.
    map = withoutItem(map, 'b');
    map = withItem(map, item('b', 'done'));
    expect(history(map)).toEqual(['new', 'a', 'c', 'd', 'e', 'b']);
  });

  it('merges the list with what events told before it came', () => {
    // Before the list: "x" ended, "y" started, "z" (also in the list) ran.
    let map = withItem(EMPTY_ITEM_MAP, item('x', 'done'));
    map = withItem(map, item('y', 'running'));
    map = withItem(map, item('z', 'running'));
    map = withList(map, [item('q', 'done'), item('z', 'queued'), item('gone', 'done'), item('r', 'done')], (id) => id === 'gone');
    // Listed first in the list's order, an event's record kept; events-only after.
    expect(active(map)).toEqual(['z', 'y']);
    expect(history(map)).toEqual(['q', 'r', 'x']);
    expect(map.running.get('z')?.status).toBe('running');
  });

  it('clears the history and keeps the running items in their places', () => {
    let map = withList(EMPTY_ITEM_MAP, [item('a', 'running'), item('b', 'done'), item('c', 'queued')], never);
    map = withoutHistory(map);
    expect(map.ended.size).toBe(0);
    expect(active(map)).toEqual(['a', 'c']);
    map = withItem(map, item('b', 'done'));
    map = withItem(map, item('a', 'done'));
    expect(history(map)).toEqual(['a', 'b']);
  });
});
