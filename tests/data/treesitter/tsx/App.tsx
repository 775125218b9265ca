import React from 'react';

interface Props {
  title: string;
}

/** The application shell. */
export function App({ title }: Props) {
  const [count, setCount] = React.useState<number>(0);
  return (
    <div className="app" onClick={() => setCount(count + 1)}>
      <h1>{title}</h1>
      <Counter value={count} />
    </div>
  );
}

export default class Counter extends React.Component<CounterProps> {
  render() {
    return <span>{this.props.value}</span>;
  }
}
