import type { Node, NodeProps } from "@xyflow/react";
import type { ScriptNodeData } from "../flow/canvas";
import ScriptNode from "./ScriptNode";

const OUTPUTS = [{ label: "Response", handleId: "output" }];

export default function EvalNode({ id, data }: NodeProps<Node<ScriptNodeData>>) {
  return <ScriptNode id={id} data={data} title="Evaluate" wide outputs={OUTPUTS} />;
}
