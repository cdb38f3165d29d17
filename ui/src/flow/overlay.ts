// Puts the values of the shown run on the canvas: `edgeValues` on the edges,
// `latestValue` on the display nodes. Unchanged nodes and edges keep their
// identity, so a burst of run events redraws only what it touches.
import type { EdgeValue, Run } from "../types";
import type { CanvasEdge, CanvasNode } from "./canvas";

const endsKey = (source: string, sourceHandle: string, target: string, targetHandle: string) =>
  JSON.stringify([source, sourceHandle, target, targetHandle]);

// Values are matched to an edge by its two ends, not by `edge_id`: the items of
// a split array are recorded under the edge id plus an item index and still
// belong on the edge they crossed.
function valuesByEnds(run: Run): Map<string, EdgeValue[]> {
  const byEnds = new Map<string, EdgeValue[]>();
  for (const value of run.edge_values) {
    const key = endsKey(value.source_node, value.source_handle, value.target_node, value.target_handle);
    const list = byEnds.get(key);
    if (list) list.push(value);
    else byEnds.set(key, [value]);
  }
  return byEnds;
}

function latestInputValues(run: Run): Map<string, EdgeValue> {
  const latest = new Map<string, EdgeValue>();
  for (const value of run.edge_values) {
    if (value.target_handle !== "input") continue;
    const current = latest.get(value.target_node);
    // Strictly greater: of equal sequences the first one stays.
    if (!current || value.sequence > current.sequence) latest.set(value.target_node, value);
  }
  return latest;
}

function withDataKey<T extends { data?: unknown }>(item: T, key: string, value: unknown): T {
  const data = (item.data ?? {}) as Record<string, unknown>;
  const had = typeof data === "object" && key in data;
  if (value === undefined && !had) return item;
  if (value !== undefined && had && data[key] === value) return item;
  const { [key]: _dropped, ...rest } = data;
  return { ...item, data: value === undefined ? rest : { ...rest, [key]: value } };
}

export function overlayEdges(edges: CanvasEdge[], run: Run | null): CanvasEdge[] {
  const byEnds = run ? valuesByEnds(run) : new Map<string, EdgeValue[]>();
  let changed = false;
  const next = edges.map((edge) => {
    const values = byEnds.get(endsKey(edge.source, edge.sourceHandle ?? "", edge.target, edge.targetHandle ?? ""));
    const updated = withDataKey(edge, "edgeValues", values);
    if (updated !== edge) changed = true;
    return updated;
  });
  return changed ? next : edges;
}

export function overlayNodes(nodes: CanvasNode[], run: Run | null): CanvasNode[] {
  const latest = run ? latestInputValues(run) : new Map<string, EdgeValue>();
  let changed = false;
  const next = nodes.map((node) => {
    if (node.data === null || typeof node.data !== "object" || Array.isArray(node.data)) return node;
    const value = node.type === "displayNode" ? latest.get(node.id) : undefined;
    const updated = withDataKey(node, "latestValue", value);
    if (updated !== node) changed = true;
    return updated;
  });
  return changed ? next : nodes;
}
