import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { resetBrokerConnectionForTests } from '@/shared/api/broker-connection';
import { MasterGenerationPage } from '@/terminal/components/master-generation-page';

const json = (body: unknown, status = 200) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

let generateReply: Response;
beforeEach(() => {
  resetBrokerConnectionForTests();
  vi.spyOn(console, 'error').mockImplementation(() => {});
  generateReply = json({ success: true, count: 120, message: 'Master saved' });
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string) => {
      if (url.endsWith('/api/market/master/status')) return json({ exists: false });
      if (url.endsWith('/api/market/master/progress')) return json({ running: false, stage: 'idle', percent: 0, message: '' });
      if (url.endsWith('/api/market/master/generate')) return generateReply;
      return json({});
    }),
  );
});

it('opens the generation dialog at once with the focus inside; Escape closes it', async () => {
  render(<MasterGenerationPage onMasterExists={() => {}} openAtOnce footer={<p>footer</p>} />);
  const dialog = await screen.findByRole('dialog', { name: 'Generate instrument master' });
  await waitFor(() => expect(dialog).toContainElement(document.activeElement as HTMLElement));
  await userEvent.keyboard('{Escape}');
  await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  expect(screen.getByText('footer')).toBeInTheDocument();
  await userEvent.click(screen.getByRole('button', { name: 'Generate instrument master' }));
  expect(await screen.findByRole('dialog')).toBeInTheDocument();
});

it('does not open the dialog by itself when a master exists', async () => {
  render(<MasterGenerationPage onMasterExists={() => {}} openAtOnce={false} />);
  expect(await screen.findByText('Regenerate the instrument master from the broker’s instrument list.')).toBeInTheDocument();
  expect(screen.queryByRole('dialog')).toBeNull();
});

it('generates, then reports the master; a refusal shows the back end sentence in the dialog', async () => {
  const done = vi.fn();
  generateReply = json({ success: false, error: 'Kite instruments download failed', error_type: null }, 502);
  render(<MasterGenerationPage onMasterExists={done} openAtOnce />);
  await userEvent.click(await screen.findByRole('button', { name: 'Generate' }));
  expect(await screen.findByRole('alert')).toHaveTextContent('Kite instruments download failed');
  expect(done).not.toHaveBeenCalled();
  generateReply = json({ success: true, count: 120, message: 'Master saved' });
  await userEvent.click(screen.getByRole('button', { name: 'Generate' }));
  await waitFor(() => expect(done).toHaveBeenCalledTimes(1));
});

it('a malformed generation reply is an error on the screen', async () => {
  generateReply = json({ success: 'yes' });
  render(<MasterGenerationPage onMasterExists={() => {}} openAtOnce />);
  await userEvent.click(await screen.findByRole('button', { name: 'Generate' }));
  expect(await screen.findByRole('alert')).toHaveTextContent("The local API's master generation reply was malformed.");
});
