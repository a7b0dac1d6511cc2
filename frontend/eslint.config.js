import js from '@eslint/js';
import importPlugin from 'eslint-plugin-import';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';
import tseslint from 'typescript-eslint';

// Feature folders, one per subsystem a screen serves. Imports flow shared -> features -> app,
// and never from one feature into another.
const features = [
  'front-door',
  'desktop-shell',
  'zerodha-connection',
  'fyers-connection',
  'terminal',
  'automation-engine',
  'automation-rules',
];

const layerZones = [
  {
    target: './src/shared',
    from: ['./src/app', ...features.map((f) => `./src/${f}`)],
    message: 'shared code must not depend on features or the app',
  },
  ...features.map((f) => ({
    target: `./src/${f}`,
    from: ['./src/app', ...features.filter((o) => o !== f).map((o) => `./src/${o}`)],
    message: 'a feature may import only shared code and itself',
  })),
];

export default tseslint.config(
  { ignores: ['dist', 'node_modules', 'coverage'] },
  {
    files: ['**/*.{ts,tsx}'],
    extends: [js.configs.recommended, ...tseslint.configs.recommended],
    languageOptions: { ecmaVersion: 2023, globals: globals.browser },
    plugins: { import: importPlugin, 'react-hooks': reactHooks },
    settings: {
      'import/resolver': { typescript: { project: './tsconfig.app.json' } },
    },
    rules: {
      ...reactHooks.configs.recommended.rules,
      'import/no-restricted-paths': ['error', { zones: layerZones }],
      'import/no-cycle': 'error',
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_' }],
      // One module owns each library whose use we want to keep in one place.
      'no-restricted-imports': [
        'error',
        {
          paths: [
            { name: 'sonner', message: 'Use @/shared/notifications/toast.' },
            { name: 'zustand', message: 'Use @/shared/lib/store.' },
            { name: 'zustand/vanilla', message: 'Use @/shared/lib/store.' },
          ],
        },
      ],
    },
  },
  {
    files: ['src/shared/notifications/toast.tsx', 'src/shared/lib/store.ts'],
    rules: { 'no-restricted-imports': 'off' },
  },
  {
    files: ['tests/**/*.{js,mjs}', 'scripts/**/*.mjs', 'eslint.config.js'],
    extends: [js.configs.recommended],
    languageOptions: { ecmaVersion: 2023, sourceType: 'module', globals: { ...globals.node, ...globals.browser } },
  },
);
