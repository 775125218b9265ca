export interface Shape {
  area(): number;
}

export class Polygon implements Shape {
  area(): number {
    return 0;
  }
}

export class Square extends Polygon {
  area(): number {
    return 1;
  }
}

export class Circle implements Shape {
  area(): number {
    return 3;
  }
}

export function largest(shapes: Shape[]): Shape {
  return shapes[0];
}
