import type { Node, NodeProps } from "@xyflow/react";
import type { ScriptNodeData } from "../flow/canvas";
import ScriptNode from "./ScriptNode";

const OUTPUTS = [
  { label: "True", handleId: "output_true" },
  { label: "False", handleId: "output_false" },
];

export default function IfNode({ id, data }: NodeProps<Node<ScriptNodeData>>) {
  return <ScriptNode id={id} data={data} title="If" wide={false} outputs={OUTPUTS} />;
}
