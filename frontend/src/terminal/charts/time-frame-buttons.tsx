/** The row of time-frame buttons above a chart; the chosen one is pressed. */
export function TimeFrameButtons<K extends string>({
  frames,
  value,
  onChange,
}: {
  frames: readonly { key: K; label?: string }[];
  value: K;
  onChange: (key: K) => void;
}) {
  return (
    <div role="group" aria-label="Time frame" className="segmented">
      {frames.map((f) => (
        <button
          key={f.key}
          type="button"
          className={f.key === value ? 'segment active' : 'segment'}
          aria-pressed={f.key === value}
          onClick={() => onChange(f.key)}
        >
          {f.label ?? f.key}
        </button>
      ))}
    </div>
  );
}
