import { describe, expect, it } from "vitest";
import type { CanvasEdge, CanvasNode } from "../flow/canvas";
import { changeReport, comparedForm } from "../flow/compare";
import type { FlowState } from "../flow/compare";

const evalNode: CanvasNode = {
  id: "evalNode-1",
  type: "evalNode",
  position: { x: 0, y: 0 },
  dragHandle: ".drag-handle__custom",
  data: { expression: "a + 1", inputs: [{ name: "a", type: "take_value" }] },
};
const ifNode: CanvasNode = {
  id: "ifNode-2",
  type: "ifNode",
  position: { x: 100, y: 0 },
  data: {
    expression: "a > b",
    inputs: [
      { name: "b", type: "json_literal", literalValue: "2" },
      { name: "a", type: "take_value" },
    ],
  },
};
const edge: CanvasEdge = {
  id: "evalNode-1-ifNode-2",
  source: "evalNode-1",
  target: "ifNode-2",
  sourceHandle: "output",
  targetHandle: "input-1",
  type: "dataEdge",
};
const saved: FlowState = { name: "Flow", nodes: [evalNode, ifNode], edges: [edge] };

const withNode = (state: FlowState, index: number, change: Partial<CanvasNode>): FlowState => ({
  ...state,
  nodes: state.nodes.map((n, i) => (i === index ? { ...n, ...change } : n)),
});

describe("the compared form", () => {
  it.each<[string, FlowState]>([
    ["selecting and measuring nodes", withNode(saved, 0, { selected: true, measured: { width: 288, height: 200 } })],
    ["dragging a node", withNode(saved, 1, { dragging: true })],
    ["selecting an edge", { ...saved, edges: [{ ...edge, selected: true }] }],
    ["run values on edges and nodes", {
      ...withNode(saved, 0, { data: { ...evalNode.data, latestValue: { value: 1 } } }),
      edges: [{ ...edge, data: { edgeValues: [] } }],
    }],
    ["data with its keys in another order", withNode(saved, 0, { data: { inputs: evalNode.data.inputs, expression: "a + 1" } })],
    ["condition inputs in another order", withNode(saved, 1, {
      data: { ...ifNode.data, inputs: [...(ifNode.data.inputs as unknown[])].reverse() },
    })],
  ])("does not change with %s", (_, current) => {
    expect(comparedForm(current)).toBe(comparedForm(saved));
  });

  it.each<[string, FlowState]>([
    ["a rename", { ...saved, name: "Flow 2" }],
    ["a move", withNode(saved, 0, { position: { x: 20, y: 0 } })],
    ["an edited expression", withNode(saved, 0, { data: { ...evalNode.data, expression: "a + 2" } })],
    ["evaluate inputs in another order", withNode(saved, 0, {
      data: { ...evalNode.data, inputs: [{ name: "z", type: "take_value" }, { name: "a", type: "take_value" }] },
    })],
    ["a re-pointed edge", { ...saved, edges: [{ ...edge, targetHandle: "input-0" }] }],
    ["a removed edge", { ...saved, edges: [] }],
  ])("changes with %s", (_, current) => {
    expect(comparedForm(current)).not.toBe(comparedForm(saved));
  });

  it("is the same again after a rename or a move is undone", () => {
    const renamedBack = { ...{ ...saved, name: "Other" }, name: "Flow" };
    const movedBack = withNode(withNode(saved, 0, { position: { x: 40, y: 60 } }), 0, { position: { x: 0, y: 0 } });
    expect(comparedForm(renamedBack)).toBe(comparedForm(saved));
    expect(comparedForm(movedBack)).toBe(comparedForm(saved));
  });
});

describe("the change report", () => {
  it("lists added, removed and modified nodes and edges", () => {
    const added: CanvasNode = { id: "displayNode-3", type: "displayNode", position: { x: 0, y: 0 }, data: {} };
    const current: FlowState = {
      name: "Flow",
      nodes: [
        { ...evalNode, position: { x: 20, y: 0 }, data: { ...evalNode.data, expression: "a" } },
        added,
      ],
      edges: [{ id: "evalNode-1-displayNode-3", source: "evalNode-1", target: "displayNode-3", type: "dataEdge" }],
    };
    const report = changeReport(saved, current);
    expect(report.addedNodes).toEqual([added]);
    expect(report.removedNodes).toEqual([ifNode]);
    expect(report.modifiedNodes).toEqual([
      {
        id: "evalNode-1",
        type: "evalNode",
        changes: {
          position: { before: { x: 0, y: 0 }, after: { x: 20, y: 0 } },
          data: { before: evalNode.data, after: { ...evalNode.data, expression: "a" } },
        },
      },
    ]);
    expect(report.addedEdges.map((e) => e.id)).toEqual(["evalNode-1-displayNode-3"]);
    expect(report.removedEdges).toEqual([edge]);
    expect(report.modifiedEdges).toEqual([]);
  });

  it("reports the inputs of condition nodes by name", () => {
    const current = withNode(saved, 1, {
      data: {
        ...ifNode.data,
        inputs: [
          { name: "b", type: "json_literal", literalValue: "3" },
          { name: "c", type: "take_value" },
        ],
      },
    });
    current.edges = [{ ...edge, targetHandle: "input-0" }];
    const report = changeReport(saved, current);
    expect(report.modifiedNodes).toEqual([
      {
        id: "ifNode-2",
        type: "ifNode",
        changes: {
          inputs: {
            a: { before: { name: "a", type: "take_value" }, after: null },
            b: {
              before: { name: "b", type: "json_literal", literalValue: "2" },
              after: { name: "b", type: "json_literal", literalValue: "3" },
            },
            c: { before: null, after: { name: "c", type: "take_value" } },
          },
        },
      },
    ]);
    expect(report.modifiedEdges.map((e) => e.targetHandle)).toEqual(["input-0"]);
  });
});
