// Input bindings of the script and tool nodes, and what their changes mean for
// the edges that enter the inputs' handles.
import type { InputBinding, Server } from "../types";
import type { CanvasEdge } from "./canvas";

export const inputHandleId = (index: number) => `input-${index}`;

interface SchemaProperty {
  description?: unknown;
}

function schemaProperties(schema: unknown): Record<string, SchemaProperty> | null {
  if (typeof schema !== "object" || schema === null) return null;
  const properties = (schema as { properties?: unknown }).properties;
  if (typeof properties !== "object" || properties === null || Array.isArray(properties)) return null;
  return properties as Record<string, SchemaProperty>;
}

// What a tool node's chosen server and tool are in the server list: the tool's
// input schema, or which of the two the list does not hold.
export type ToolLookup = { found: "tool"; schema: unknown } | { found: "noServer" } | { found: "noTool" };

export function lookUpTool(servers: Record<string, Server>, serverId: string, toolName: string): ToolLookup {
  if (!Object.prototype.hasOwnProperty.call(servers, serverId)) return { found: "noServer" };
  const tool = servers[serverId].tools?.find((t) => t.name === toolName);
  return tool ? { found: "tool", schema: tool.inputSchema } : { found: "noTool" };
}

export function findToolSchemaProperties(
  servers: Record<string, Server>,
  serverId: string,
  toolName: string,
): Record<string, SchemaProperty> | null {
  const lookup = lookUpTool(servers, serverId, toolName);
  return lookup.found === "tool" ? schemaProperties(lookup.schema) : null;
}

export function propertyDescription(
  servers: Record<string, Server>,
  serverId: string,
  toolName: string,
  name: string,
): string {
  const properties = findToolSchemaProperties(servers, serverId, toolName);
  const property = properties && Object.prototype.hasOwnProperty.call(properties, name) ? properties[name] : null;
  return typeof property?.description === "string" ? property.description : "";
}

// One input per property of the tool's schema, in the order the properties
// arrive; an existing input of the same name keeps its type and literal. Null
// when the server or the tool is not in the list: nothing is known then of the
// inputs the tool takes, and the node keeps the ones it has.
export function rebuildToolInputs(
  servers: Record<string, Server>,
  serverId: string,
  toolName: string,
  current: readonly InputBinding[],
): InputBinding[] | null {
  const lookup = lookUpTool(servers, serverId, toolName);
  if (lookup.found !== "tool") return null;
  const properties = schemaProperties(lookup.schema);
  if (!properties) return [];
  const byName = new Map(current.map((input) => [input.name, input]));
  return Object.keys(properties).map((name) => {
    const existing = byName.get(name);
    return {
      literalValue: existing?.literalValue,
      name,
      type: existing?.type ?? "take_value",
    };
  });
}

// Re-points the edges that enter a node's input handles after its inputs
// changed: `moveTo(oldIndex)` gives the input's new index, or null when the
// input is gone, in which case its edges go too. Returns the same array when no
// edge is touched.
export function remapInputEdges(
  edges: CanvasEdge[],
  nodeId: string,
  moveTo: (oldIndex: number) => number | null,
): CanvasEdge[] {
  let changed = false;
  const next: CanvasEdge[] = [];
  for (const edge of edges) {
    const match = edge.target === nodeId ? /^input-(\d+)$/.exec(edge.targetHandle ?? "") : null;
    if (!match) {
      next.push(edge);
      continue;
    }
    const oldIndex = Number(match[1]);
    const newIndex = moveTo(oldIndex);
    if (newIndex === oldIndex) {
      next.push(edge);
      continue;
    }
    changed = true;
    if (newIndex !== null) next.push({ ...edge, targetHandle: inputHandleId(newIndex) });
  }
  return changed ? next : edges;
}

export const afterRemoval = (removedIndex: number) => (oldIndex: number) =>
  oldIndex === removedIndex ? null : oldIndex > removedIndex ? oldIndex - 1 : oldIndex;

// Each edge follows its input by name across a rebuild from the schema.
export function afterRebuild(before: readonly InputBinding[], after: readonly InputBinding[]) {
  const newIndex = new Map(after.map((input, i) => [input.name, i]));
  return (oldIndex: number): number | null => {
    const input = before[oldIndex];
    if (!input) return oldIndex;
    return newIndex.get(input.name) ?? null;
  };
}
