import { describe, expect, it } from "vitest";
import type { InputBinding, Server } from "../types";
import type { CanvasEdge } from "../flow/canvas";
import { afterRebuild, afterRemoval, rebuildToolInputs, remapInputEdges } from "../flow/inputs";

const server = (tools: Server["tools"]): Server => ({ name: "s", command: "c", args: [], env: {}, tools });
const servers: Record<string, Server> = {
  s1: server([
    {
      name: "search",
      description: null,
      inputSchema: { type: "object", properties: { limit: { type: "number" }, query: { type: "string" } } },
    },
    { name: "noSchema", description: null, inputSchema: { type: "object" } },
  ]),
  unlisted: server(null),
};

describe("rebuilding tool inputs from the schema", () => {
  const current: InputBinding[] = [
    { literalValue: "5", name: "limit", type: "json_literal" },
    { name: "gone", type: "json_literal", literalValue: "1" },
  ];

  it("gives one input per property, keeping type and literal by name, new names taking a value", () => {
    expect(rebuildToolInputs(servers, "s1", "search", current)).toEqual([
      { literalValue: "5", name: "limit", type: "json_literal" },
      { literalValue: undefined, name: "query", type: "take_value" },
    ]);
  });

  it.each([
    ["the server is gone", "nope", "search"],
    ["the server's tools were never listed", "unlisted", "search"],
    ["the tool is no longer listed", "s1", "removed"],
    ["the schema has no properties", "s1", "noSchema"],
  ])("gives no inputs when %s", (_, serverId, toolName) => {
    expect(rebuildToolInputs(servers, serverId, toolName, current)).toEqual([]);
  });
});

describe("edges into input handles", () => {
  const edges: CanvasEdge[] = ["input", "input-0", "input-1", "input-2"].map((handle) => ({
    id: `src-${handle}`,
    source: "src",
    target: "n",
    sourceHandle: "output",
    targetHandle: handle,
  }));
  const other: CanvasEdge = { id: "x", source: "src", target: "m", targetHandle: "input-1" };

  it("go with a removed input and follow the later ones to their new index", () => {
    const remapped = remapInputEdges([...edges, other], "n", afterRemoval(1));
    expect(remapped.map((e) => [e.id, e.targetHandle])).toEqual([
      ["src-input", "input"],
      ["src-input-0", "input-0"],
      ["src-input-2", "input-1"],
      ["x", "input-1"],
    ]);
  });

  it("follow their inputs by name across a rebuild", () => {
    const before: InputBinding[] = ["a", "b", "c"].map((name) => ({ name, type: "take_value" }));
    const after: InputBinding[] = ["b", "c", "d"].map((name) => ({ name, type: "take_value" }));
    expect(remapInputEdges(edges, "n", afterRebuild(before, after)).map((e) => [e.id, e.targetHandle])).toEqual([
      ["src-input", "input"],
      ["src-input-1", "input-0"],
      ["src-input-2", "input-1"],
    ]);
  });

  it("stay as they are when nothing moves", () => {
    expect(remapInputEdges(edges, "n", (i) => i)).toBe(edges);
  });
});
