import type { NodeProps } from "@xyflow/react";
import PassThroughNode from "./PassThroughNode";

export default function CollectNode({ data }: NodeProps) {
  console.log("CollectNode data:", data);
  return <PassThroughNode title="Collect" />;
}
