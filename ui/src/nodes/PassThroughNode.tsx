// "For" and "Collect" look alike: one input, one output.
import { HandleRow, NodeFrame, Section } from "./NodeFrame";

export default function PassThroughNode({ title }: { title: string }) {
  return (
    <NodeFrame title={title} wide>
      <Section>
        <HandleRow label="Input" kind="target" handleId="input" />
      </Section>
      <Section>
        <HandleRow label="Output" kind="source" handleId="output" />
      </Section>
    </NodeFrame>
  );
}
