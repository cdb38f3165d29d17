import { describe, expect, it } from "vitest";
import type { InputBinding, Server } from "../types";
import type { CanvasEdge } from "../flow/canvas";
import { afterRebuild, afterRemoval, lookUpTool, rebuildToolInputs, remapInputEdges } from "../flow/inputs";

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

  it("gives no inputs when the tool's schema has no properties", () => {
    expect(rebuildToolInputs(servers, "s1", "noSchema", current)).toEqual([]);
  });

  // Nothing is known then of what the tool takes: the node keeps what it has.
  it.each([
    ["the server is gone", "nope", "search", "noServer"],
    ["the server's tools were never listed", "unlisted", "search", "noTool"],
    ["the tool is no longer listed", "s1", "removed", "noTool"],
  ])("gives nothing to rebuild from when %s", (_, serverId, toolName, found) => {
    expect(rebuildToolInputs(servers, serverId, toolName, current)).toBeNull();
    expect(lookUpTool(servers, serverId, toolName)).toEqual({ found });
  });

  it("keeps type and literal of the shared names through a switch to another tool and back", () => {
    const other: Record<string, Server> = {
      ...servers,
      s2: server([{ name: "find", description: null, inputSchema: { properties: { query: {}, scope: {} } } }]),
    };
    const start: InputBinding[] = [
      { literalValue: "5", name: "limit", type: "json_literal" },
      { literalValue: '"cats"', name: "query", type: "json_literal" },
    ];
    const switched = rebuildToolInputs(other, "s2", "find", start)!;
    expect(switched).toEqual([
      { literalValue: '"cats"', name: "query", type: "json_literal" },
      { literalValue: undefined, name: "scope", type: "take_value" },
    ]);
    expect(rebuildToolInputs(other, "s1", "search", switched)).toEqual([
      { literalValue: undefined, name: "limit", type: "take_value" },
      { literalValue: '"cats"', name: "query", type: "json_literal" },
    ]);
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
