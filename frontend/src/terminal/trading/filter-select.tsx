// The filter of a table's toolbar: a labelled choice among the table's filters.

export function FilterSelect<T extends string>({
  value,
  options,
  onChange,
}: {
  value: T;
  options: readonly (readonly [T, string])[];
  onChange: (value: T) => void;
}) {
  return (
    <label className="inline-field">
      <span>Filter</span>
      <select value={value} onChange={(e) => onChange(e.target.value as T)}>
        {options.map(([id, label]) => (
          <option key={id} value={id}>
            {label}
          </option>
        ))}
      </select>
    </label>
  );
}
