// The node type registry. Kept at module scope: the canvas redraws every node
// whenever the registry's identity changes.
import type { Node, NodeProps, NodeTypes } from "@xyflow/react";
import { useContext } from "react";
import CollectNode from "./CollectNode";
import DisplayNode from "./DisplayNode";
import EntryNode from "./EntryNode";
import EvalNode from "./EvalNode";
import ForNode from "./ForNode";
import IfNode from "./IfNode";
import ManualTriggerNode from "./ManualTriggerNode";
import type { ManualTriggerNodeData } from "./ManualTriggerNode";
import MCPServerToolUseNode from "./MCPServerToolUseNode";
import OutputNode from "./OutputNode";
import { UnsavedChangesContext } from "./unsavedChanges";

function ManualTriggerNodeWithFlag(props: NodeProps<Node<ManualTriggerNodeData>>) {
  const hasUnsavedChanges = useContext(UnsavedChangesContext);
  return <ManualTriggerNode {...props} data={{ ...props.data, hasUnsavedChanges }} />;
}

export const nodeTypes: NodeTypes = {
  manualTriggerNode: ManualTriggerNodeWithFlag,
  outputNode: OutputNode,
  mcpServerToolUseNode: MCPServerToolUseNode,
  entryNode: EntryNode,
  evalNode: EvalNode,
  ifNode: IfNode,
  displayNode: DisplayNode,
  forNode: ForNode,
  collectNode: CollectNode,
};
