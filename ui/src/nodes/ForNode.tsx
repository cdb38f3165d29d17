import type { NodeProps } from "@xyflow/react";
import PassThroughNode from "./PassThroughNode";

export default function ForNode({ data }: NodeProps) {
  console.log("ForNode data:", data);
  return <PassThroughNode title="For" />;
}
