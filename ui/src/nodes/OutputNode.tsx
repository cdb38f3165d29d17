import type { NodeProps } from "@xyflow/react";
import { HandleRow, NodeFrame, Section } from "./NodeFrame";

export default function OutputNode({ data }: NodeProps) {
  console.log("OutputNode data:", data);
  return (
    <NodeFrame title="Output">
      <Section>
        <HandleRow label="Send" kind="target" handleId="input" />
      </Section>
    </NodeFrame>
  );
}
