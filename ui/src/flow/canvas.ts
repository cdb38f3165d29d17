// The canvas form of a flow and its mapping to and from the stored records.
import type { Edge, Node } from "@xyflow/react";
import type { EdgeValue, Flow, FlowEdge, FlowNode, InputBinding } from "../types";

export const DRAG_HANDLE = ".drag-handle__custom";
export const DATA_EDGE = "dataEdge";

// Node data is free JSON: a stored node may even hold null or an array.
export type NodeData = Record<string, unknown>;

export interface ScriptNodeData extends NodeData {
  expression?: string;
  inputs?: InputBinding[];
}

export interface ToolNodeData extends NodeData {
  serverId?: string;
  toolName?: string;
  inputs?: InputBinding[];
}

export interface DisplayNodeData extends NodeData {
  latestValue?: EdgeValue;
}

export interface DataEdgeData extends Record<string, unknown> {
  edgeValues?: EdgeValue[];
}

export type CanvasNode = Node<NodeData>;
export type CanvasEdge = Edge<DataEdgeData>;

export interface CanvasFlow {
  name: string;
  nodes: CanvasNode[];
  edges: CanvasEdge[];
}

// The only types whose stored data the page reads back; every other node starts
// with empty data, which also drops a display node's saved `latestValue`.
const TYPES_WITH_DATA = new Set(["mcpServerToolUseNode", "evalNode", "ifNode", "entryNode"]);

function nodeToCanvas(node: FlowNode): CanvasNode {
  return {
    id: node.id,
    type: node.type === "" ? "default" : node.type,
    position: node.position,
    dragHandle: DRAG_HANDLE,
    data: TYPES_WITH_DATA.has(node.type) ? (node.data as NodeData) : {},
  };
}

// Edge ids are made of the two node ids, so a second edge between the same two
// nodes would collide with the first; the canvas needs distinct ids. The first
// keeps the plain id, later ones get "#2", "#3", ... (a hyphen suffix would look
// like the item index that split arrays append to an edge id in run records).
export function distinctEdgeId(baseId: string, taken: ReadonlySet<string>): string {
  if (!taken.has(baseId)) return baseId;
  for (let n = 2; ; n++) {
    const candidate = `${baseId}#${n}`;
    if (!taken.has(candidate)) return candidate;
  }
}

export function flowToCanvas(flow: Flow): CanvasFlow {
  const nodes = flow.nodes.map(nodeToCanvas);
  const nodeIds = new Set(flow.nodes.map((n) => n.id));
  const taken = new Set<string>();
  const edges: CanvasEdge[] = [];
  for (const edge of flow.edges) {
    if (!nodeIds.has(edge.source) || !nodeIds.has(edge.target)) continue;
    const id = distinctEdgeId(edge.id, taken);
    taken.add(id);
    edges.push({
      id,
      source: edge.source,
      target: edge.target,
      sourceHandle: edge.source_handle,
      targetHandle: edge.target_handle,
      type: DATA_EDGE,
    });
  }
  return { name: flow.name, nodes, edges };
}

export type StoredEdge = Omit<CanvasEdge, "sourceHandle" | "targetHandle"> &
  Pick<FlowEdge, "source_handle" | "target_handle">;

// Every other key of a canvas edge is sent along; the core's reader drops it.
export function edgeToStored(edge: CanvasEdge): StoredEdge {
  const { sourceHandle, targetHandle, ...rest } = edge;
  return { ...rest, source_handle: sourceHandle ?? "", target_handle: targetHandle ?? "" };
}

export interface EdgeEnds {
  source: string;
  target: string;
  sourceHandle?: string | null;
  targetHandle?: string | null;
}

export function connectedEdge(ends: EdgeEnds, existing: readonly CanvasEdge[]): CanvasEdge {
  const taken = new Set(existing.map((e) => e.id));
  return {
    id: distinctEdgeId(`${ends.source}-${ends.target}`, taken),
    source: ends.source,
    target: ends.target,
    sourceHandle: ends.sourceHandle,
    targetHandle: ends.targetHandle,
    type: DATA_EDGE,
  };
}

const sameEnds = (edge: EdgeEnds, ends: EdgeEnds) =>
  edge.source === ends.source &&
  edge.target === ends.target &&
  (edge.sourceHandle ?? "") === (ends.sourceHandle ?? "") &&
  (edge.targetHandle ?? "") === (ends.targetHandle ?? "");

// The edges after the user joined two handles. A second edge between the same
// two handles would carry every value twice, so a connection that an edge
// already makes adds nothing (the same array comes back).
export function withConnection(edges: CanvasEdge[], ends: EdgeEnds): CanvasEdge[] {
  if (edges.some((edge) => sameEnds(edge, ends))) return edges;
  return [...edges, connectedEdge(ends, edges)];
}

// The node types the add-node menu offers, in menu order.
export const MENU_NODE_TYPES = [
  "manualTriggerNode",
  "mcpServerToolUseNode",
  "evalNode",
  "ifNode",
  "displayNode",
  "forNode",
  "collectNode",
] as const;

export function menuEntryText(typeKey: string): string {
  const spaced = typeKey.replace(/([A-Z])/g, " $1");
  return spaced.charAt(0).toUpperCase() + spaced.slice(1);
}

export function newNode(type: string, position: { x: number; y: number }, nowMs: number): CanvasNode {
  return { id: `${type}-${nowMs}`, type, position, data: {}, dragHandle: DRAG_HANDLE };
}

// The node's data with some keys set and every other key kept; data that is no
// object (a stored null) starts over as one.
export function nodeWithData(node: CanvasNode, keys: NodeData): CanvasNode {
  const data = node.data;
  const base = typeof data === "object" && data !== null && !Array.isArray(data) ? data : {};
  return { ...node, data: { ...base, ...keys } };
}

export function snapToGrid(point: { x: number; y: number }, [gx, gy]: [number, number]) {
  return { x: gx * Math.round(point.x / gx), y: gy * Math.round(point.y / gy) };
}
