// Every item the page knows, by id, held in two parts: the few that are
// queued or running, and the history. A running download's progress then
// touches the first part only, however long the history.
//
// Each item also keeps the place it first took among all of them (the list's
// order, then the order events brought new ones). Items created in the same
// millisecond are shown in that order, wherever the item goes meanwhile: one
// that runs again and comes back to the history stands where it stood.
import type { Item } from './types';

export type ItemMap = {
  readonly running: ReadonlyMap<string, Item>;
  readonly ended: ReadonlyMap<string, Item>;
  /** Each known id's place; a later place stands behind an earlier one. */
  readonly place: ReadonlyMap<string, number>;
  readonly nextPlace: number;
};

export function isActive(item: Pick<Item, 'status'>): boolean {
  return item.status === 'queued' || item.status === 'running';
}

export const EMPTY_ITEM_MAP: ItemMap = { running: new Map(), ended: new Map(), place: new Map(), nextPlace: 0 };

function without(map: ReadonlyMap<string, Item>, id: string): ReadonlyMap<string, Item> {
  if (!map.has(id)) return map;
  const next = new Map(map);
  next.delete(id);
  return next;
}

/** The map with the item in the part its status says, gone from the other, at the place it first took (a new one last). */
export function withItem(map: ItemMap, item: Item): ItemMap {
  const known = map.place.has(item.id);
  const place = known ? map.place : new Map(map.place).set(item.id, map.nextPlace);
  const nextPlace = known ? map.nextPlace : map.nextPlace + 1;
  if (isActive(item)) {
    return { running: new Map(map.running).set(item.id, item), ended: without(map.ended, item.id), place, nextPlace };
  }
  return { running: without(map.running, item.id), ended: new Map(map.ended).set(item.id, item), place, nextPlace };
}

export function withoutItem(map: ItemMap, id: string): ItemMap {
  if (!map.place.has(id)) return map;
  const place = new Map(map.place);
  place.delete(id);
  return { running: without(map.running, id), ended: without(map.ended, id), place, nextPlace: map.nextPlace };
}

/** The map without its history: the running items keep their places. */
export function withoutHistory(map: ItemMap): ItemMap {
  const place = new Map(map.place);
  for (const id of map.ended.keys()) place.delete(id);
  return { running: map.running, ended: new Map(), place, nextPlace: map.nextPlace };
}

/**
 * The map once the list has come: the listed items in the list's order, each
 * as an event told of it when one did (events are newer than the list), then
 * the items only events told of, in the order they came. `skip` names the ids
 * the list must not bring back.
 */
export function withList(map: ItemMap, list: readonly Item[], skip: (id: string) => boolean): ItemMap {
  // Built in place: copying the maps for each of a thousand items would cost a million steps.
  const running = new Map<string, Item>();
  const ended = new Map<string, Item>();
  const place = new Map<string, number>();
  const add = (item: Item) => {
    (isActive(item) ? running : ended).set(item.id, item);
    place.set(item.id, place.size);
  };
  for (const item of list) {
    if (skip(item.id) || place.has(item.id)) continue;
    add(map.running.get(item.id) ?? map.ended.get(item.id) ?? item);
  }
  const eventOnly = [...map.running.values(), ...map.ended.values()]
    .filter((item) => !place.has(item.id))
    .sort((a, b) => (map.place.get(a.id) ?? 0) - (map.place.get(b.id) ?? 0));
  for (const item of eventOnly) add(item);
  return { running, ended, place, nextPlace: place.size };
}

/** The items of one part, newest `created_at` first; equal ones in their places. */
export function newestFirst(part: ReadonlyMap<string, Item>, place: ReadonlyMap<string, number>): Item[] {
  const at = (item: Item) => place.get(item.id) ?? 0;
  return Array.from(part.values()).sort((a, b) => b.created_at - a.created_at || at(a) - at(b));
}
