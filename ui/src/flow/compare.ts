// The compared form decides whether the canvas differs from the saved flow.
// Only what a save would change takes part: selection, measuring, hovering and
// the run overlay never do.
import type { InputBinding } from "../types";
import type { CanvasEdge, CanvasNode } from "./canvas";

export interface FlowState {
  name: string;
  nodes: readonly CanvasNode[];
  edges: readonly CanvasEdge[];
}

interface ComparedNode {
  id: string;
  type: string | undefined;
  position: { x: number; y: number };
  data: unknown;
}

interface ComparedEdge {
  id: string;
  source: string;
  target: string;
  sourceHandle: string | null | undefined;
  targetHandle: string | null | undefined;
  type: string | undefined;
}

// Inputs of these types follow their names (tool schema properties, condition
// names), so a mere re-ordering is no change.
const TYPES_WITH_NAMED_INPUTS = new Set(["mcpServerToolUseNode", "ifNode"]);

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

function comparedData(type: string | undefined, data: unknown): unknown {
  if (!isObject(data)) return data;
  const { latestValue: _latest, ...rest } = data;
  if (type && TYPES_WITH_NAMED_INPUTS.has(type) && Array.isArray(rest.inputs)) {
    rest.inputs = [...(rest.inputs as InputBinding[])].sort((a, b) =>
      String(a?.name ?? "").localeCompare(String(b?.name ?? "")),
    );
  }
  return rest;
}

function comparedNode(node: CanvasNode): ComparedNode {
  return {
    id: node.id,
    type: node.type,
    position: { x: node.position.x, y: node.position.y },
    data: comparedData(node.type, node.data),
  };
}

function comparedEdge(edge: CanvasEdge): ComparedEdge {
  return {
    id: edge.id,
    source: edge.source,
    target: edge.target,
    sourceHandle: edge.sourceHandle,
    targetHandle: edge.targetHandle,
    type: edge.type,
  };
}

// JSON text with object keys sorted, so that two data objects holding the same
// members in another order (stored data comes back with its keys in byte
// order) compare equal.
export function canonicalJson(value: unknown): string {
  return JSON.stringify(value, (_key, v: unknown) => {
    if (!isObject(v)) return v;
    const sorted: Record<string, unknown> = {};
    for (const k of Object.keys(v).sort()) sorted[k] = v[k];
    return sorted;
  });
}

export function comparedForm(state: FlowState): string {
  return canonicalJson({
    name: state.name,
    nodes: state.nodes.map(comparedNode),
    edges: state.edges.map(comparedEdge),
  });
}

interface BeforeAfter {
  before: unknown;
  after: unknown;
}

export interface ModifiedNode {
  id: string;
  type: string | undefined;
  changes: {
    position?: BeforeAfter;
    inputs?: Record<string, BeforeAfter>;
    data?: BeforeAfter;
  };
}

export interface ChangeReport {
  addedNodes: CanvasNode[];
  removedNodes: CanvasNode[];
  modifiedNodes: ModifiedNode[];
  addedEdges: CanvasEdge[];
  removedEdges: CanvasEdge[];
  modifiedEdges: CanvasEdge[];
}

function inputsByName(data: unknown): Map<string, InputBinding> {
  const byName = new Map<string, InputBinding>();
  const inputs = isObject(data) && Array.isArray(data.inputs) ? (data.inputs as InputBinding[]) : [];
  for (const input of inputs) byName.set(String(input?.name ?? ""), input);
  return byName;
}

function inputChanges(before: unknown, after: unknown): Record<string, BeforeAfter> {
  const old = inputsByName(before);
  const now = inputsByName(after);
  const changes: Record<string, BeforeAfter> = {};
  for (const [name, input] of now) {
    const previous = old.get(name);
    if (!previous) changes[name] = { before: null, after: input };
    else if (canonicalJson(previous) !== canonicalJson(input)) changes[name] = { before: previous, after: input };
  }
  for (const [name, input] of old) if (!now.has(name)) changes[name] = { before: input, after: null };
  return changes;
}

function nodeModification(saved: CanvasNode, current: CanvasNode): ModifiedNode | null {
  const before = comparedNode(saved);
  const after = comparedNode(current);
  if (canonicalJson(before) === canonicalJson(after)) return null;
  const changes: ModifiedNode["changes"] = {};
  if (canonicalJson(before.position) !== canonicalJson(after.position)) {
    changes.position = { before: before.position, after: after.position };
  }
  if (current.type && TYPES_WITH_NAMED_INPUTS.has(current.type)) {
    const inputs = inputChanges(before.data, after.data);
    if (Object.keys(inputs).length > 0) changes.inputs = inputs;
  } else if (canonicalJson(before.data) !== canonicalJson(after.data)) {
    changes.data = { before: before.data, after: after.data };
  }
  return { id: current.id, type: current.type, changes };
}

const edgeKey = (edge: CanvasEdge) => `${edge.source}-${edge.target}`;

export function changeReport(saved: FlowState, current: FlowState): ChangeReport {
  const savedNodes = new Map(saved.nodes.map((n) => [n.id, n]));
  const currentNodeIds = new Set(current.nodes.map((n) => n.id));
  const modifiedNodes: ModifiedNode[] = [];
  for (const node of current.nodes) {
    const before = savedNodes.get(node.id);
    const modification = before && nodeModification(before, node);
    if (modification) modifiedNodes.push(modification);
  }

  const savedEdges = new Map(saved.edges.map((e) => [edgeKey(e), e]));
  const currentEdgeKeys = new Set(current.edges.map(edgeKey));
  const modifiedEdges = current.edges.filter((edge) => {
    const before = savedEdges.get(edgeKey(edge));
    return before !== undefined && canonicalJson(comparedEdge(before)) !== canonicalJson(comparedEdge(edge));
  });

  return {
    addedNodes: current.nodes.filter((n) => !savedNodes.has(n.id)),
    removedNodes: saved.nodes.filter((n) => !currentNodeIds.has(n.id)),
    modifiedNodes,
    addedEdges: current.edges.filter((e) => !savedEdges.has(edgeKey(e))),
    removedEdges: saved.edges.filter((e) => !currentEdgeKeys.has(edgeKey(e))),
    modifiedEdges,
  };
}

export function logChangeReport(report: ChangeReport): void {
  console.log("Changes detected:");
  const sections: [string, unknown[]][] = [
    ["Added nodes:", report.addedNodes],
    ["Removed nodes:", report.removedNodes],
    ["Modified nodes:", report.modifiedNodes],
    ["Added edges:", report.addedEdges],
    ["Removed edges:", report.removedEdges],
    ["Modified edges:", report.modifiedEdges],
  ];
  for (const [title, list] of sections) if (list.length > 0) console.log(title, list);
}
