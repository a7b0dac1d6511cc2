import { useId, useState, type ReactNode } from 'react';

// The small inputs of the rule rows. Number fields stage what is typed and commit it on Enter;
// leaving the field drops the staged text. Messages of a refused switch-on sit beside the field.

const formatters = new Map<number, Intl.NumberFormat>();
export function formatNumber(v: number, decimals: number): string {
  let f = formatters.get(decimals);
  if (!f) {
    f = new Intl.NumberFormat('en-IN', { maximumFractionDigits: decimals, numberingSystem: 'latn' });
    formatters.set(decimals, f);
  }
  return f.format(v);
}

export function FieldMessages({ id, messages }: { id: string; messages: readonly string[] | undefined }) {
  if (!messages || messages.length === 0) return null;
  return (
    <span id={id} className="error-text small rule-error">
      {messages.join(' ')}
    </span>
  );
}

export interface NumberFieldProps {
  label: string;
  /** Shown as a visible label; otherwise the label is only the input's accessible name. */
  showLabel?: boolean;
  value: unknown;
  decimals?: number;
  placeholder?: string;
  disabled?: boolean;
  step?: number;
  min?: number;
  max?: number;
  suffix?: ReactNode;
  errors?: readonly string[];
  onCommit: (text: string) => void;
}

export function NumberField({ label, showLabel = false, value, decimals = 2, placeholder, disabled, step, min, max, suffix, errors, onCommit }: NumberFieldProps) {
  const id = useId();
  const [staged, setStaged] = useState<string | null>(null);
  const shown = typeof value === 'number' && Number.isFinite(value) ? formatNumber(value, decimals) : '';
  const invalid = (errors?.length ?? 0) > 0;
  const described = [invalid ? `${id}-error` : '', staged !== null ? `${id}-hint` : ''].filter(Boolean).join(' ');
  return (
    <span className="rule-field">
      {showLabel && (
        <label htmlFor={id} className="small muted">
          {label}
        </label>
      )}
      <input
        id={id}
        type="text"
        inputMode={decimals > 0 ? 'decimal' : 'numeric'}
        aria-label={showLabel ? undefined : label}
        aria-valuemin={min}
        aria-valuemax={max}
        placeholder={placeholder}
        disabled={disabled}
        value={staged ?? shown}
        aria-invalid={invalid}
        aria-describedby={described || undefined}
        onChange={(e) => setStaged(e.target.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter' && staged !== null) {
            e.preventDefault();
            onCommit(staged);
            setStaged(null);
          } else if (e.key === 'Escape') setStaged(null);
          else if (step !== undefined && (e.key === 'ArrowUp' || e.key === 'ArrowDown')) {
            // Arrow keys step the staged value like a number input; Enter still commits it.
            e.preventDefault();
            const from = staged !== null ? Number(staged.replace(/,/g, '')) : typeof value === 'number' ? value : 0;
            let next = (Number.isFinite(from) ? from : 0) + (e.key === 'ArrowUp' ? step : -step);
            if (min !== undefined) next = Math.max(min, next);
            if (max !== undefined) next = Math.min(max, next);
            setStaged(String(Math.round(next * 10 ** decimals) / 10 ** decimals));
          }
        }}
        onBlur={() => setStaged(null)}
      />
      {suffix}
      {staged !== null && (
        <span id={`${id}-hint`} className="small muted rule-hint">
          ↵ Press Enter to confirm
        </span>
      )}
      <FieldMessages id={`${id}-error`} messages={errors} />
    </span>
  );
}

export interface SwitchProps {
  label: string;
  checked: boolean;
  disabled?: boolean;
  errors?: readonly string[];
  onChange: (on: boolean) => void;
  showLabel?: boolean;
}

export function Switch({ label, checked, disabled, errors, onChange, showLabel = false }: SwitchProps) {
  const id = useId();
  const invalid = (errors?.length ?? 0) > 0;
  return (
    <span className="rule-field">
      <label className="rule-switch">
        <input
          type="checkbox"
          role="switch"
          aria-label={showLabel ? undefined : label}
          checked={checked}
          disabled={disabled}
          aria-invalid={invalid}
          aria-describedby={invalid ? `${id}-error` : undefined}
          onChange={(e) => onChange(e.target.checked)}
        />
        {showLabel && <span className="small">{label}</span>}
      </label>
      <FieldMessages id={`${id}-error`} messages={errors} />
    </span>
  );
}

export interface ChoiceProps {
  label: string;
  showLabel?: boolean;
  value: string;
  options: readonly (readonly [string, string])[];
  placeholder?: string;
  disabled?: boolean;
  errors?: readonly string[];
  onChange: (value: string) => void;
}

export function Choice({ label, showLabel = false, value, options, placeholder, disabled, errors, onChange }: ChoiceProps) {
  const id = useId();
  const invalid = (errors?.length ?? 0) > 0;
  return (
    <span className="rule-field">
      {showLabel && (
        <label htmlFor={id} className="small muted">
          {label}
        </label>
      )}
      <select
        id={id}
        aria-label={showLabel ? undefined : label}
        value={value}
        disabled={disabled}
        aria-invalid={invalid}
        aria-describedby={invalid ? `${id}-error` : undefined}
        onChange={(e) => onChange(e.target.value)}
      >
        {placeholder !== undefined && (
          <option value="" disabled>
            {placeholder}
          </option>
        )}
        {options.map(([v, text]) => (
          <option key={v} value={v}>
            {text}
          </option>
        ))}
      </select>
      <FieldMessages id={`${id}-error`} messages={errors} />
    </span>
  );
}
