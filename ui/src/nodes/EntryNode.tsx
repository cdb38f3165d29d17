import type { NodeProps } from "@xyflow/react";
import { HandleRow, NodeFrame, Section } from "./NodeFrame";

export default function EntryNode({ data }: NodeProps) {
  console.log("EntryNode data:", data);
  return (
    <NodeFrame title="Entry">
      <Section>
        <HandleRow label="Response" kind="source" handleId="output" />
      </Section>
    </NodeFrame>
  );
}
