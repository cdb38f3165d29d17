import { describe, expect, it } from "vitest";
import type { EdgeValue, Run } from "../types";
import type { CanvasEdge, CanvasNode } from "../flow/canvas";
import { overlayEdges, overlayNodes } from "../flow/overlay";

function value(
  sequence: number,
  [source_node, source_handle, target_node, target_handle]: [string, string, string, string],
  v: unknown,
  edge_id = `${source_node}-${target_node}`,
): EdgeValue {
  return { edge_id, value: v, timestamp: "2024-01-01T00:00:00+00:00", sequence, source_node, source_handle, target_node, target_handle };
}

const run = (edge_values: EdgeValue[]): Run => ({ id: "r", flow_id: "f", created_at: "2024-01-01T00:00:00+00:00", edge_values });

const edge = (id: string, source: string, sourceHandle: string, target: string, targetHandle: string): CanvasEdge => ({
  id,
  source,
  target,
  sourceHandle,
  targetHandle,
  type: "dataEdge",
});

describe("edge values of the shown run", () => {
  const edges = [
    edge("if-a", "if", "output_true", "a", "input"),
    edge("if-a#2", "if", "output_false", "a", "input"),
    edge("for-d", "for", "output", "d", "input"),
    edge("x-y", "x", "output", "y", "input"),
  ];

  it("are matched to edges by their ends, handles included, in the run's order", () => {
    const shown = run([
      value(0, ["if", "output_false", "a", "input"], false),
      value(1, ["for", "output", "d", "input"], "item 0", "for-d-0"),
      value(2, ["for", "output", "d", "input"], "item 1", "for-d-1"),
      value(3, ["if", "output_false", "a", "input"], "again"),
    ]);
    const [ifTrue, ifFalse, forEdge, plain] = overlayEdges(edges, shown);
    expect(ifTrue.data?.edgeValues).toBeUndefined();
    expect(ifFalse.data?.edgeValues?.map((v) => v.value)).toEqual([false, "again"]);
    expect(forEdge.data?.edgeValues?.map((v) => v.value)).toEqual(["item 0", "item 1"]);
    expect(plain).toBe(edges[3]);
  });

  it("are taken away when another run without them is shown, or none", () => {
    const shown = overlayEdges(edges, run([value(0, ["x", "output", "y", "input"], 1)]));
    expect(overlayEdges(shown, run([]))[3].data).toEqual({});
    expect(overlayEdges(shown, null)[3].data).toEqual({});
    expect(overlayEdges(edges, null)).toBe(edges);
  });
});

describe("the value of a display node", () => {
  const nodes: CanvasNode[] = [
    { id: "d", type: "displayNode", position: { x: 0, y: 0 }, data: {} },
    { id: "e", type: "evalNode", position: { x: 0, y: 0 }, data: { expression: "", inputs: [] } },
  ];

  it("is the one with the greatest sequence into its input, the first of equal ones", () => {
    const shown = run([
      value(0, ["a", "output", "d", "input"], "early"),
      value(5, ["b", "output", "d", "input"], "first of the latest"),
      value(5, ["c", "output", "d", "input"], "second of the latest"),
      value(9, ["c", "output", "d", "input-0"], "not the input handle"),
      value(7, ["c", "output", "e", "input"], "another node"),
    ]);
    const [display, evaluate] = overlayNodes(nodes, shown);
    expect((display.data.latestValue as EdgeValue).value).toBe("first of the latest");
    expect(evaluate).toBe(nodes[1]);
  });

  it("is taken away when the run changes to one without a value for it", () => {
    const shown = overlayNodes(nodes, run([value(0, ["a", "output", "d", "input"], 1)]));
    expect(overlayNodes(shown, run([]))[0].data).toEqual({});
  });
});
