import { describe, expect, it } from "vitest";
import type { Flow, FlowNode } from "../types";
import {
  connectedEdge,
  edgeToStored,
  flowToCanvas,
  MENU_NODE_TYPES,
  menuEntryText,
  newNode,
  withConnection,
} from "../flow/canvas";
import type { CanvasEdge } from "../flow/canvas";

const node = (id: string, type: string, data: unknown = { some: "data" }): FlowNode => ({
  id,
  type,
  position: { x: 10, y: 20 },
  data,
});

describe("loading a flow onto the canvas", () => {
  it("keeps stored data only for the four types whose data the page reads", () => {
    const types = [
      ["mcpServerToolUseNode", true],
      ["evalNode", true],
      ["ifNode", true],
      ["entryNode", true],
      ["manualTriggerNode", false],
      ["outputNode", false],
      ["displayNode", false],
      ["forNode", false],
      ["collectNode", false],
      ["somethingElse", false],
    ] as const;
    const flow: Flow = { name: "f", nodes: types.map(([type]) => node(type, type)), edges: [] };
    const canvas = flowToCanvas(flow);
    for (const [i, [type, kept]] of types.entries()) {
      expect(canvas.nodes[i]).toEqual({
        id: type,
        type,
        position: { x: 10, y: 20 },
        dragHandle: ".drag-handle__custom",
        data: kept ? { some: "data" } : {},
      });
    }
  });

  it("draws a node without a type as the library's default node", () => {
    expect(flowToCanvas({ name: "", nodes: [node("a", "")], edges: [] }).nodes[0].type).toBe("default");
  });

  it("maps the handles, sets the edge type and leaves out dangling edges", () => {
    const flow: Flow = {
      name: "f",
      nodes: [node("a", "evalNode"), node("b", "displayNode")],
      edges: [
        { id: "a-b", source: "a", source_handle: "output", target: "b", target_handle: "input" },
        { id: "a-x", source: "a", source_handle: "output", target: "x", target_handle: "input" },
        { id: "x-b", source: "x", source_handle: "", target: "b", target_handle: "input" },
      ],
    };
    expect(flowToCanvas(flow).edges).toEqual([
      { id: "a-b", source: "a", target: "b", sourceHandle: "output", targetHandle: "input", type: "dataEdge" },
    ]);
  });

  it("keeps two stored edges with one id apart, the first keeping its id", () => {
    const flow: Flow = {
      name: "f",
      nodes: [node("a", "evalNode"), node("b", "evalNode")],
      edges: [
        { id: "a-b", source: "a", source_handle: "output", target: "b", target_handle: "input" },
        { id: "a-b", source: "a", source_handle: "output", target: "b", target_handle: "input-0" },
      ],
    };
    expect(flowToCanvas(flow).edges.map((e) => e.id)).toEqual(["a-b", "a-b#2"]);
  });
});

describe("saving edges", () => {
  it("turns the handles into source_handle and target_handle and sends every other key", () => {
    const edge: CanvasEdge = {
      id: "a-b",
      source: "a",
      target: "b",
      sourceHandle: "output",
      targetHandle: null,
      type: "dataEdge",
      data: { edgeValues: [] },
      selected: true,
    };
    expect(edgeToStored(edge)).toEqual({
      id: "a-b",
      source: "a",
      target: "b",
      source_handle: "output",
      target_handle: "",
      type: "dataEdge",
      data: { edgeValues: [] },
      selected: true,
    });
    expect(edgeToStored({ id: "e", source: "a", target: "b" })).toMatchObject({
      source_handle: "",
      target_handle: "",
    });
  });
});

describe("connecting", () => {
  it("names an edge after its two nodes and keeps further edges between them apart", () => {
    const ends = { source: "a", target: "b", sourceHandle: "output" };
    const first = connectedEdge({ ...ends, targetHandle: "input-0" }, []);
    expect(first).toEqual({
      id: "a-b",
      source: "a",
      target: "b",
      sourceHandle: "output",
      targetHandle: "input-0",
      type: "dataEdge",
    });
    const second = connectedEdge({ ...ends, targetHandle: "input-1" }, [first]);
    const third = connectedEdge({ ...ends, targetHandle: "input-2" }, [first, second]);
    expect([second.id, third.id]).toEqual(["a-b#2", "a-b#3"]);
  });
});

describe("joining two handles", () => {
  const first = connectedEdge({ source: "a", target: "b", sourceHandle: "output", targetHandle: "input" }, []);

  it("adds nothing when an edge already joins them, whatever its id", () => {
    const edges = [{ ...first, id: "renamed" }];
    expect(withConnection(edges, { source: "a", target: "b", sourceHandle: "output", targetHandle: "input" })).toBe(edges);
    // A handle given as null is the same handle as one given as "" or left out.
    const plain: CanvasEdge[] = [{ id: "x-y", source: "x", target: "y", sourceHandle: null }];
    expect(withConnection(plain, { source: "x", target: "y", sourceHandle: "", targetHandle: null })).toBe(plain);
  });

  it.each([
    ["another target handle", { targetHandle: "input-0" }],
    ["another source handle", { sourceHandle: "output_true" }],
    ["the other way round", { source: "b", target: "a" }],
  ])("adds an edge from %s", (_, change) => {
    const ends = { source: "a", target: "b", sourceHandle: "output", targetHandle: "input", ...change };
    const next = withConnection([first], ends);
    expect(next).toHaveLength(2);
    expect(next[1]).toMatchObject(ends);
    expect(new Set(next.map((e) => e.id)).size).toBe(2);
  });
});

describe("the add-node menu", () => {
  it("offers seven entries named after their type keys", () => {
    expect(MENU_NODE_TYPES.map(menuEntryText)).toEqual([
      "Manual Trigger Node",
      "Mcp Server Tool Use Node",
      "Eval Node",
      "If Node",
      "Display Node",
      "For Node",
      "Collect Node",
    ]);
  });

  it("makes a node id from the type key and the time", () => {
    expect(newNode("forNode", { x: 40, y: 60 }, 1700000000123)).toEqual({
      id: "forNode-1700000000123",
      type: "forNode",
      position: { x: 40, y: 60 },
      data: {},
      dragHandle: ".drag-handle__custom",
    });
  });
});
